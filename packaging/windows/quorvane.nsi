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

; Whether the process of id $1 runs an executable inside the folder $0
; (or below it): $2 is 1 if so, else 0. Only a process this user may look
; at is found; another account's never is.
!macro DEFINE_PROCESS_IN_FOLDER PREFIX
Function ${PREFIX}ProcessInFolder
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $2 0
  ; PROCESS_QUERY_LIMITED_INFORMATION
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r3'
  ${If} $3 P<> 0
    System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, *i ${NSIS_MAX_STRLEN}) i .r5'
    ${If} $5 <> 0
      ; A prefix that ends at a folder's edge: "...\Quorvane\" and not
      ; "...\Quorvane2\". StrCmp ignores case, as Windows paths do.
      StrLen $5 "$0\"
      StrCpy $6 $4 $5
      ${If} $6 == "$0\"
        StrCpy $2 1
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd
!macroend

; Ends every process whose executable lies in the folder on top of the
; stack (Push it, then Call): the programs installed there, and nothing
; else, so an avrdude of another tool's upload or an agent installed
; elsewhere runs on. The caller asks windows to close first; this is for
; whatever still runs then.
!macro DEFINE_END_PROGRAMS_IN PREFIX
Function ${PREFIX}EndProgramsIn
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  System::Call 'kernel32::GetCurrentProcessId() i .r7'
  ; TH32CS_SNAPPROCESS; a PROCESSENTRY32W is 568 bytes on 64-bit Windows,
  ; its process id at offset 8.
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r3'
  ${If} $3 P<> -1
    System::Alloc 568
    Pop $4
    System::Call '*$4(i 568)'
    System::Call 'kernel32::Process32FirstW(p r3, p r4) i .r5'
    ${DoWhile} $5 <> 0
      System::Call '*$4(i .r6, i .r6, i .r1)'
      ${If} $1 <> $7
        Call ${PREFIX}ProcessInFolder
        ${If} $2 = 1
          ; PROCESS_TERMINATE | SYNCHRONIZE
          System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i r1) p .r6'
          ${If} $6 P<> 0
            System::Call 'kernel32::TerminateProcess(p r6, i 1) i'
            System::Call 'kernel32::WaitForSingleObject(p r6, i 5000) i'
            System::Call 'kernel32::CloseHandle(p r6)'
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r3, p r4) i .r5'
    ${Loop}
    System::Free $4
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

!insertmacro DEFINE_PROCESS_IN_FOLDER ""
!insertmacro DEFINE_END_PROGRAMS_IN ""
!insertmacro DEFINE_PROCESS_IN_FOLDER "un."
!insertmacro DEFINE_END_PROGRAMS_IN "un."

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
; the stack, the way the uninstaller does (its windows first, then whatever
; of it still runs, and nothing installed elsewhere), then waits until their
; files can be written (up to some 10 s).
Function CloseRunningCopies
  Exch $4
  Push $0
  Push $1
  Push $2
  Push $3
  Push $7
  Push $8
  DetailPrint "Closing ${APP} if it runs"
  StrCpy $0 $4
  StrCpy $3 0
  StrCpy $7 0
  ${Do}
    FindWindow $7 "TkTopLevel" "${APP}" "" $7
    ${If} $7 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r7, *i .r1) i'
    Call ProcessInFolder
    ${If} $2 = 1
      System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r8'
      SendMessage $7 ${WM_CLOSE} 0 0 /TIMEOUT=5000
      ${If} $8 <> 0
        System::Call 'kernel32::WaitForSingleObject(p r8, i 10000) i'
        System::Call 'kernel32::CloseHandle(p r8)'
      ${Else}
        Sleep 1000
      ${EndIf}
      ; Closed: look again from the first window.
      StrCpy $7 0
    ${EndIf}
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= 20
  Push $4
  Call EndProgramsIn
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
  Pop $8
  Pop $7
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $4
FunctionEnd

; The programs hold their own files open while they run. Each launcher
; window of this installation is asked to close first, which stops its
; agent the gentle way; whatever of this installation still runs then (an
; agent started by hand, a launcher that does not answer) is ended.
Function un.StopPrograms
  StrCpy $0 $INSTDIR
  StrCpy $3 0
  StrCpy $7 0
  ${Do}
    FindWindow $7 "TkTopLevel" "${APP}" "" $7
    ${If} $7 = 0
      ${Break}
    ${EndIf}
    ; Its process, to see whose it is and to wait until it has stopped its
    ; agent and ended.
    System::Call 'user32::GetWindowThreadProcessId(p r7, *i .r1) i'
    Call un.ProcessInFolder
    ${If} $2 = 1
      System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r8'
      SendMessage $7 ${WM_CLOSE} 0 0 /TIMEOUT=5000
      ${If} $8 <> 0
        System::Call 'kernel32::WaitForSingleObject(p r8, i 10000) i'
        System::Call 'kernel32::CloseHandle(p r8)'
      ${Else}
        Sleep 1000
      ${EndIf}
      ; Closed: look again from the first window.
      StrCpy $7 0
    ${EndIf}
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= 20
  Push $INSTDIR
  Call un.EndProgramsIn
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
