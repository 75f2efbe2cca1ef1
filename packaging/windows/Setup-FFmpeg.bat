@echo off
rem Kelvra: installs FFmpeg with winget and copies ffmpeg.exe into the tools folder beside
rem this script. winget checks the installer against the SHA-256 hash in its package
rem manifest; this script downloads nothing itself.
setlocal EnableExtensions
set "TOOLS=%~dp0tools"
set "PACKAGE=Gyan.FFmpeg"
set "FOUND="
rem The exit code: 0 once tools\ffmpeg.exe is in place, 1 otherwise.
set "RESULT=1"

echo Kelvra - pemasangan FFmpeg
echo.
if not exist "%TOOLS%" mkdir "%TOOLS%"

winget --version >nul 2>nul
if errorlevel 1 goto manual

echo Memasang FFmpeg (%PACKAGE%) dengan winget...
winget install --id %PACKAGE% --exact --source winget --accept-package-agreements --accept-source-agreements
rem A package that is already installed is no failure: its ffmpeg.exe is looked for below.

rem A portable package lands under WinGet\Packages, per user or (with --scope machine) for all.
call :find "%LOCALAPPDATA%\Microsoft\WinGet\Packages"
call :find "%ProgramFiles%\WinGet\Packages"
if not defined FOUND if exist "%LOCALAPPDATA%\Microsoft\WinGet\Links\ffmpeg.exe" set "FOUND=%LOCALAPPDATA%\Microsoft\WinGet\Links\ffmpeg.exe"
if not defined FOUND (
  echo.
  echo ffmpeg.exe hasil winget tidak ditemukan.
  goto manual
)

copy /y "%FOUND%" "%TOOLS%\ffmpeg.exe" >nul
if errorlevel 1 (
  echo.
  echo Gagal menyalin ffmpeg.exe ke "%TOOLS%".
  echo Tutup Kelvra bila sedang merekam atau menampilkan video, lalu jalankan skrip ini lagi.
  goto done
)
set "RESULT=0"
echo.
echo Selesai: ffmpeg.exe sudah ada di "%TOOLS%".
echo Kelvra menemukannya tanpa perlu dijalankan ulang.
goto done

:manual
echo.
echo winget tidak tersedia (atau pemasangan tidak berhasil). Salin FFmpeg secara manual:
echo   1. Unduh build FFmpeg untuk Windows dari tautan resmi di https://ffmpeg.org/download.html
echo      (misalnya "release essentials" dari gyan.dev), dan cocokkan hash SHA-256 yang
echo      tercantum di halaman unduhan.
echo   2. Ekstrak arsipnya, lalu salin bin\ffmpeg.exe ke folder:
echo      "%TOOLS%"
echo winget sendiri tersedia lewat "App Installer" di Microsoft Store.

:done
echo.
pause
endlocal & exit /b %RESULT%

rem Sets FOUND to the ffmpeg.exe of the package's folder under %1, unless FOUND is set.
:find
if defined FOUND exit /b 0
for /f "delims=" %%P in ('dir /b /ad "%~1\%PACKAGE%_*" 2^>nul') do (
  for /f "delims=" %%F in ('dir /s /b "%~1\%%P\ffmpeg.exe" 2^>nul') do set "FOUND=%%F"
)
exit /b 0
