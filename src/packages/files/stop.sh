#!/bin/sh
# 停止并卸载 tuvarid 服务
cd "$(dirname "$0")" || exit 1
./tuvarid stop
./tuvarid uninstall
