@echo off
rem 从服务端下载最新的 tuvarid.exe 并重新启动服务。
rem 注意：本脚本只在服务端的 Web 端口为 8025 时可用；如果服务端改了 Web 端口，
rem 请把下面 PORT 的值改成实际的端口。
set PORT=8025
cd /d "%~dp0"
tuvarid.exe stop
for /f "tokens=2 delims==" %%a in ('findstr /b /c:"ServerAddr" configs\tvd.toml') do set ADDR=%%~a
set ADDR=%ADDR: =%
set ADDR=%ADDR:"=%
for /f "tokens=1 delims=:" %%h in ("%ADDR%") do set HOST=%%h
if exist tuvarid_backup.exe del /f /q tuvarid_backup.exe
ren tuvarid.exe tuvarid_backup.exe
powershell -NoProfile -Command "Invoke-WebRequest -UseBasicParsing -OutFile tuvarid.exe -Uri 'http://%HOST%:%PORT%/v1/client?system=win'"
tuvarid.exe start
pause
