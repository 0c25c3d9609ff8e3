@echo off
rem 安装并启动 tuvarid 服务
cd /d "%~dp0"
tuvarid.exe install
tuvarid.exe start
pause
