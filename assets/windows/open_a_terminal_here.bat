@echo off
rem Opens a console in this folder, with kavori-cli and ADB\adb.exe at hand.
cd /d "%~dp0"
set "PATH=%~dp0;%~dp0ADB;%PATH%"
title kavori
kavori-cli --version
echo kavori-cli run     keeps the phones in adb until Ctrl-C
echo kavori-cli phones  lists the rented phones
echo adb devices       lists what adb holds
cmd /k
