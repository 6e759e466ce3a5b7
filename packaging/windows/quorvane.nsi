; Per-user installer for Windows: everything goes under
; %LOCALAPPDATA%\Quorvane, where the launcher looks for the agent and the
; agent for avrdude, so no administrator rights are asked for.
;
; Built by `make windows-installer`, which passes (with -D):
;   VERSION  the program version
;   BUILD    the Windows build directory (bin\, launcher\, share\quorvane\)
;   DEPS     the prefix of the Windows dependencies (Tcl/Tk, avrdude)
;   OUTFILE  the installer to write
; and selects the 64-bit stub (-XTarget amd64-unicode).

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Quorvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${APP}"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  ; Layout: the agent at the top, where the launcher starts it; the
  ; launcher in bin\ with Tcl/Tk beside it and their script libraries in
  ; ..\lib, where Tcl and Tk look for them; shared data in share\quorvane.
  SetOutPath "$INSTDIR"
  File "${BUILD}/bin/quorvane.exe"

  SetOutPath "$INSTDIR\bin"
  File "${BUILD}/launcher/quorvane_gui.exe"
  File "${DEPS}/bin/tcl86.dll"
  File "${DEPS}/bin/tk86.dll"
  File "${DEPS}/bin/zlib1.dll"

  SetOutPath "$INSTDIR\lib"
  File /r "${DEPS}/lib/tcl8.6"
  File /r "${DEPS}/lib/tk8.6"

  SetOutPath "$INSTDIR\share\quorvane"
  File /r "${BUILD}/share/quorvane/firmware"
  File /r "${BUILD}/share/quorvane/assets"
  File /r "${BUILD}/share/quorvane/console"

  SetOutPath "$INSTDIR\tools\avrdude"
  File "${DEPS}/bin/avrdude.exe"
  File "${DEPS}/etc/avrdude.conf"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\bin\quorvane_gui.exe" "" \
      "$INSTDIR\bin\quorvane_gui.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; Only what the installer put there.
  Delete "$INSTDIR\quorvane.exe"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\lib"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\tools"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
