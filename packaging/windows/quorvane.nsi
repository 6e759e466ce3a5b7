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

!include LogicLib.nsh
!include WinMessages.nsh

!define APP "Quorvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${APP}"
ShowInstDetails show

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "-Install"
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
  ; A shortcut starts in the output path of the moment: the install folder.
  SetOutPath "$INSTDIR"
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

; On by default; the user switches it off here, or later in the Startup folder
; or the task manager's list of programs started at login.
Section "Start at login"
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMSTARTUP\${APP}.lnk" "$INSTDIR\bin\quorvane_gui.exe" "--minimized" \
      "$INSTDIR\bin\quorvane_gui.exe" 0 SW_SHOWMINIMIZED
SectionEnd

; The programs hold their own files open while they run. Each launcher
; window is asked to close first, which stops its agent the gentle way;
; whatever of them still runs then (an agent started by hand, a launcher
; that does not answer) is ended.
Function un.StopPrograms
  StrCpy $3 0
  ${Do}
    FindWindow $0 "TkTopLevel" "${APP}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ; Its process, to wait until it has stopped its agent and ended.
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 <> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 10000) i'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      Sleep 1000
    ${EndIf}
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= 10
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /T /IM quorvane_gui.exe'
  Pop $0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /T /IM quorvane.exe'
  Pop $0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM avrdude.exe'
  Pop $0
FunctionEnd

Section "Uninstall"
  Call un.StopPrograms
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$SMSTARTUP\${APP}.lnk"
  ; Only what the installer put there.
  Delete "$INSTDIR\quorvane.exe"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\lib"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\tools"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; A file still held open stays: say so rather than report success.
  ${If} ${FileExists} "$INSTDIR\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION \
        "Some files in $INSTDIR could not be removed. Close ${APP} and remove the folder." /SD IDOK
    SetErrorLevel 2
  ${EndIf}
SectionEnd
