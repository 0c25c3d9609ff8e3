#!/bin/sh
# 从服务端下载最新的 tuvarid 并重新启动服务。
# 注意：本脚本只在服务端的 Web 端口为 8025 时可用；如果服务端改了 Web 端口，
# 请把下面 PORT 的值改成实际的端口。
# 常见问题：
#   1. 提示 "/bin/sh^M: bad interpreter" 或 "$'\r': command not found"：脚本被保存成了
#      Windows 换行 (CRLF)，用 dos2unix update.sh 或 sed -i 's/\r$//' update.sh 转换后再运行。
#   2. 下载返回 404 或其他网络错误：服务端地址或端口不对，检查 configs/tvd.toml 里的
#      ServerAddr 和下面的 PORT。
PORT=8025
cd "$(dirname "$0")" || exit 1
chmod +x stop.sh start.sh
HOST=$(sed -n 's/^[[:space:]]*ServerAddr[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' configs/tvd.toml | cut -d: -f1)
./stop.sh
mv tuvarid tuvarid_backup
if command -v curl >/dev/null 2>&1; then
  curl -fsS -o tuvarid "http://$HOST:$PORT/v1/client?system=linux&arch={{DEFAULT}}"
else
  wget -q -O tuvarid "http://$HOST:$PORT/v1/client?system=linux&arch={{DEFAULT}}"
fi
./start.sh
