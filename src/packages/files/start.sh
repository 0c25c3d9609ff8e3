#!/bin/sh
# 安装并启动 tuvarid 服务
cd "$(dirname "$0")" || exit 1
chmod +x tuvarid stop.sh update.sh
./tuvarid install
./tuvarid start
