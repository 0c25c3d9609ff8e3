@echo off
rem 停止并卸载 tuvarid 服务
cd /d "%~dp0"
tuvarid.exe stop
tuvarid.exe uninstall
pause
