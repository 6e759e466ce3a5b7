; Per-user installer for Windows: everything goes into one folder, by
; default %LOCALAPPDATA%\Quorvane (so no administrator rights are asked
; for), or wherever the user chooses: the launcher finds the agent beside
; itself and the agent avrdude under its own folder. The folder is kept in
; the uninstall entry, where a later install finds it again.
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
!include Sections.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define APP "Quorvane"
!define PUBLISHER "The quorvane developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define STATUS_URL "http://localhost:8765/"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${APP}"
; An upgrade goes where the last install went (/D= still wins).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
; Should a file still be held open, say who holds it.
FileErrorText "Cannot write $\r$\n$0$\r$\nClose ${APP} (its window, and its icon in the notification area), then choose Retry."

!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\quorvane_gui.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "-Install"
  ; Running programs hold their files open: without this an upgrade would
  ; keep the old ones (silently) or stop at an error (by hand).
  Push $INSTDIR
  Call CloseRunningCopies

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
  ; The single entry of older versions gives way to a folder of them.
  Delete "$SMPROGRAMS\${APP}.lnk"
  CreateDirectory "$SMPROGRAMS\${APP}"
  CreateShortCut "$SMPROGRAMS\${APP}\${APP}.lnk" "$INSTDIR\bin\quorvane_gui.exe" "" \
      "$INSTDIR\bin\quorvane_gui.exe" 0
  WriteINIStr "$SMPROGRAMS\${APP}\Status page.url" "InternetShortcut" "URL" "${STATUS_URL}"
  WriteINIStr "$SMPROGRAMS\${APP}\Console.url" "InternetShortcut" "URL" "${STATUS_URL}console"
  CreateShortCut "$SMPROGRAMS\${APP}\Uninstall ${APP}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\bin\quorvane_gui.exe",0'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; On by default; the user switches it off here, or later in the Startup folder
; or the task manager's list of programs started at login. An upgrade keeps
; the last install's choice, and a choice to switch it off removes the
; shortcut.
Section "Start at login" SEC_START_AT_LOGIN
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMSTARTUP\${APP}.lnk" "$INSTDIR\bin\quorvane_gui.exe" "--minimized" \
      "$INSTDIR\bin\quorvane_gui.exe" 0 SW_SHOWMINIMIZED
SectionEnd

Section "-Start at login choice"
  ${If} ${SectionIsSelected} ${SEC_START_AT_LOGIN}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "StartAtLogin" 1
  ${Else}
    Delete "$SMSTARTUP\${APP}.lnk"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "StartAtLogin" 0
  ${EndIf}
SectionEnd

Function .onInit
  ClearErrors
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "StartAtLogin"
  ${IfNot} ${Errors}
  ${AndIf} $0 = 0
    !insertmacro UnselectSection ${SEC_START_AT_LOGIN}
  ${EndIf}
FunctionEnd

; Closes the launchers and agents that run from the install folder given on
; the stack, the way the uninstaller does, then waits until their files can
; be written (up to some 10 s).
Function CloseRunningCopies
  Exch $4
  Push $0
  Push $1
  Push $2
  Push $3
  DetailPrint "Closing ${APP} if it runs"
  StrCpy $3 0
  ${Do}
    FindWindow $0 "TkTopLevel" "${APP}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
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
  ; A killed process lets go of its files a moment later.
  StrCpy $3 0
  ${DoWhile} $3 < 40
    ClearErrors
    ${If} ${FileExists} "$4\quorvane.exe"
      FileOpen $0 "$4\quorvane.exe" a
      ${IfNot} ${Errors}
        FileClose $0
        ClearErrors
        ${If} ${FileExists} "$4\bin\quorvane_gui.exe"
          FileOpen $0 "$4\bin\quorvane_gui.exe" a
          ${IfNot} ${Errors}
            FileClose $0
            ${Break}
          ${EndIf}
        ${Else}
          ${Break}
        ${EndIf}
      ${EndIf}
    ${Else}
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $3 $3 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $4
FunctionEnd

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
  RMDir /r "$SMPROGRAMS\${APP}"
  Delete "$SMSTARTUP\${APP}.lnk"
  ; Only what the installer put there.
  Delete "$INSTDIR\quorvane.exe"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\lib"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\tools"
  Delete "$INSTDIR\uninstall.exe"
  ; The launcher's log goes too: an uninstalled program leaves nothing.
  RMDir /r "$LOCALAPPDATA\${APP}\logs"
  RMDir "$LOCALAPPDATA\${APP}"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; A file still held open stays: say so rather than report success.
  ${If} ${FileExists} "$INSTDIR\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION \
        "Some files in $INSTDIR could not be removed. Close ${APP} and remove the folder." /SD IDOK
    SetErrorLevel 2
  ${EndIf}
SectionEnd
