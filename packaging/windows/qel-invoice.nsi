; Per-user setup of QEL Invoice, made by the CMake target `installer`
; (packaging/windows/CMakeLists.txt), which passes these defines:
;   VERSION       1.0.0, as in project(VERSION): the uninstall entry's DisplayVersion
;   VERSION4      1.0.0.0: the setup program's own version block
;   PUBLISHER     the uninstall entry's Publisher
;   LAUNCHER      qel-invoice.exe
;   PYTHON_DIR    the Windows Python runtime (pythonw.exe), installed as python\
;   APP_DIR       the application (run.py), installed as app\
;   ICON          the launcher's icon file
;   WIZARD_BITMAP the side picture of the welcome and finish pages
;   OUTFILE       where the setup program is written
;   TEST_PACKAGE  set when PYTHON_DIR and APP_DIR hold stand-ins
;
; The setup makes exactly what `qel-invoice.exe --uninstall` removes: the
; installation folder, the two shortcuts and the uninstall entry. It writes
; nothing into the user folder (%AppData%\QEL Invoice): that belongs to the
; launcher and the backend, and survives every upgrade and uninstall.

Unicode true
; Windows x86-64 only, like the launcher; this also keeps the setup off
; 32-bit emulation, which not every system (nor Wine build) has.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "QEL Invoice"
!define EXE "qel-invoice.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QELInvoice"
!define LINK "QEL Invoice.lnk"
!define DEFAULT_PORT 47900

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed version lives (unless /D says otherwise).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
!ifdef TEST_PACKAGE
BrandingText "${PRODUCT} ${VERSION} - test package with a stand-in backend, not for release"
!else
BrandingText "${PRODUCT} ${VERSION}"
!endif

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION4}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION4}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "OriginalFilename" "qel-invoice-setup-${VERSION}.exe"

!define MUI_ICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_WELCOMEPAGE_TITLE "Install ${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} for your Windows account only; no administrator rights are needed.$\r$\n$\r$\nIf ${PRODUCT} is already installed, it is updated in place. Your companies, invoices and clients stay in your user folder and are not touched.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE English

Var UserFolder

Function .onInit
  ; The launcher's user folder, as the launcher works it out.
  ReadEnvStr $UserFolder QEL_USERDIR
  ${If} $UserFolder == ""
    ReadEnvStr $UserFolder APPDATA
    StrCpy $UserFolder "$UserFolder\${PRODUCT}"
  ${EndIf}
FunctionEnd

; The functions below use $R0-$R9 as scratch registers; their callers keep
; nothing there.

; $R0: a path, which comes back without a trailing backslash.
Function TrimSlash
  StrCpy $R1 $R0 1 -1
  ${If} $R1 == "\"
    StrCpy $R0 $R0 -1
  ${EndIf}
FunctionEnd

; $R0 (child), $R1 (parent): $R2 is 1 when the child lies inside the parent.
; Windows paths compare without regard to letter case, as == does here.
Function IsInside
  StrLen $R3 "$R1\"
  StrCpy $R4 $R0 $R3
  ${If} $R4 == "$R1\"
    StrCpy $R2 1
  ${Else}
    StrCpy $R2 0
  ${EndIf}
FunctionEnd

; $R9 comes back empty when $INSTDIR may hold the installation, or says why
; not. The uninstaller removes the whole folder, so the setup must only ever
; be given a new folder, an empty one or an earlier installation: never one
; holding other files, nor one holding or inside the user folder.
Function CheckTarget
  StrCpy $R9 ""

  ; The uninstaller hands the folder to cmd, where %NAME% is expanded even
  ; inside quotes, so it would leave such a folder in place.
  StrLen $R3 $INSTDIR
  StrCpy $R4 0
  ${DoWhile} $R4 < $R3
    StrCpy $R0 $INSTDIR 1 $R4
    ${If} $R0 == "%"
      StrCpy $R9 "The folder name must not contain %.$\r$\n$\r$\nChoose another folder."
      Return
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}

  StrCpy $R0 $INSTDIR
  Call TrimSlash
  StrCpy $R5 $R0
  StrCpy $R0 $UserFolder
  Call TrimSlash
  StrCpy $R6 $R0
  StrCpy $R1 $R5
  Call IsInside            ; the user folder inside the target
  ${If} $R2 == 0
    StrCpy $R0 $R5
    StrCpy $R1 $R6
    Call IsInside          ; the target inside the user folder
  ${EndIf}
  ${If} $R5 == $R6
  ${OrIf} $R2 == 1
    StrCpy $R9 "This folder is, holds or lies inside your ${PRODUCT} data folder:$\r$\n$UserFolder$\r$\n$\r$\nChoose another folder for the program; your data stays where it is."
    Return
  ${EndIf}

  ; A folder that is not empty must hold an earlier installation and nothing
  ; beside it: the uninstaller removes the folder with everything in it. An
  ; installation is known by two of its three parts at least, so a damaged
  ; one is repaired ("Please reinstall"), while someone's own python or app
  ; folder, or a copy of the launcher beside other files, marks none.
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R8 0
    FindFirst $R0 $R1 "$INSTDIR\*.*"
    ${DoWhile} $R1 != ""
      ${If} $R1 != "."
      ${AndIf} $R1 != ".."
        IntOp $R8 $R8 + 1
        ${If} $R1 != "${EXE}"
        ${AndIf} $R1 != "python"
        ${AndIf} $R1 != "app"
          StrCpy $R9 "x"
          ${Break}
        ${EndIf}
      ${EndIf}
      FindNext $R0 $R1
    ${Loop}
    FindClose $R0
    StrCpy $R7 0
    ${IfThen} ${FileExists} "$INSTDIR\${EXE}" ${|} IntOp $R7 $R7 + 1 ${|}
    ${IfThen} ${FileExists} "$INSTDIR\python\pythonw.exe" ${|} IntOp $R7 $R7 + 1 ${|}
    ${IfThen} ${FileExists} "$INSTDIR\app\run.py" ${|} IntOp $R7 $R7 + 1 ${|}
    ; A folder holding nothing but the launcher is taken too.
    ${If} $R8 > 0
    ${AndIf} $R7 < 2
    ${AndIfNot} $R8 == 1
      StrCpy $R9 "x"
    ${EndIf}
    ${If} $R8 == 1
    ${AndIfNot} ${FileExists} "$INSTDIR\${EXE}"
      StrCpy $R9 "x"
    ${EndIf}
    ${If} $R9 != ""
      StrCpy $R9 "$INSTDIR already holds other files.$\r$\n$\r$\nUninstalling ${PRODUCT} removes its whole folder, so choose a new or empty folder."
    ${EndIf}
  ${EndIf}
FunctionEnd

; $R0: the port the launcher listens on: 47900, or what QEL_PORT says. The
; launcher reads QEL_PORT as decimal, 0x hexadecimal or 0-prefixed octal
; (and a few rarer forms this reading does not know); 0 means no port can
; be known: the launcher then runs on one the system chose.
Function LauncherPort
  StrCpy $R0 ${DEFAULT_PORT}
  ReadEnvStr $R1 QEL_PORT
  ${DoWhile} $R1 != ""
    StrCpy $R2 $R1 1
    ${If} $R2 != " "
    ${AndIf} $R2 != "$\t"
    ${AndIf} $R2 != "$\r"
    ${AndIf} $R2 != "$\n"
      ${Break}
    ${EndIf}
    StrCpy $R1 $R1 "" 1
  ${Loop}
  StrCpy $R2 $R1 1
  ${If} $R2 == "+"
  ${OrIf} $R2 == "-"
    StrCpy $R2 $R1 1 1
  ${EndIf}
  ; Only a text that begins with a number changes the port, as in the
  ; launcher; a lone digit reads back as itself.
  IntOp $R3 $R2 + 0
  ${If} $R2 != ""
  ${AndIf} $R3 == $R2
    IntOp $R0 $R1 + 0
  ${EndIf}
  ${If} $R0 < 1
  ${OrIf} $R0 > 65535
    StrCpy $R0 0
  ${EndIf}
FunctionEnd

; $R9 is 1 when port $R0 on 127.0.0.1 answers GET /__ping with the
; launcher's "qel-invoice", the launcher's own single-instance test. The
; connect is non-blocking with a short wait: on Windows a refused loopback
; connect takes about two seconds to report.
Function PingLauncher
  StrCpy $R9 0
  System::Alloc 1024
  Pop $R1
  System::Call 'ws2_32::WSAStartup(i 0x202, p R1) i .R2'
  System::Free $R1
  ${If} $R2 != 0
    Return
  ${EndIf}
  System::Call 'ws2_32::socket(i 2, i 1, i 6) p .R3'   ; AF_INET, SOCK_STREAM, IPPROTO_TCP
  ${If} $R3 = -1                                       ; INVALID_SOCKET
    System::Call 'ws2_32::WSACleanup()'
    Return
  ${EndIf}
  ; sockaddr_in for 127.0.0.1:port, the port in network byte order
  IntOp $R4 $R0 & 0xFF
  IntOp $R4 $R4 << 8
  IntOp $R5 $R0 >> 8
  IntOp $R4 $R4 | $R5
  IntOp $R4 $R4 << 16
  IntOp $R4 $R4 | 2                                    ; AF_INET
  System::Call '*(i R4, i 0x0100007F, i 0, i 0) p .R5'
  System::Call 'ws2_32::ioctlsocket(p R3, i 0x8004667E, *i 1) i'   ; FIONBIO on
  System::Call 'ws2_32::connect(p R3, p R5, i 16) i'
  System::Free $R5
  ; Wait up to a second until the socket is writable (connected) or has
  ; failed (refused): two fd_sets holding just this socket.
  System::Call '*(i 1, i 0, p R3) p .R5'
  System::Call '*(i 1, i 0, p R3) p .R6'
  System::Call '*(i 1, i 0) p .R7'
  System::Call 'ws2_32::select(i 0, p 0, p R5, p R6, p R7) i'
  System::Free $R6
  System::Free $R7
  System::Call '*$R5(i .R8)'
  System::Free $R5
  ${If} $R8 = 1                                        ; writable: connected
    System::Call 'ws2_32::ioctlsocket(p R3, i 0x8004667E, *i 0) i'   ; blocking again
    System::Call 'ws2_32::setsockopt(p R3, i 0xFFFF, i 0x1006, *i 2000, i 4) i'   ; SO_RCVTIMEO
    StrCpy $R6 "GET /__ping HTTP/1.0$\r$\nHost: 127.0.0.1:$R0$\r$\n$\r$\n"
    StrLen $R7 $R6
    System::Call 'ws2_32::send(p R3, m R6, i R7, i 0) i'
    ; The reply is small: read until the server closes, up to 1000 bytes,
    ; which is what fits a variable of this NSIS build.
    System::Alloc 1001
    Pop $R5
    StrCpy $R7 0
    ${Do}
      IntOp $R8 1000 - $R7
      ${IfThen} $R8 <= 0 ${|} ${Break} ${|}
      IntPtrOp $R6 $R5 + $R7
      System::Call 'ws2_32::recv(p R3, p R6, i R8, i 0) i .R8'
      ${IfThen} $R8 <= 0 ${|} ${Break} ${|}
      IntOp $R7 $R7 + $R8
    ${Loop}
    System::Call '*$R5(&m1000 .R6)'
    System::Free $R5
    ; The body, after the blank line that ends the head, is exactly the name.
    StrCpy $R6 $R6 "" -15
    ${If} $R6 S== "$\r$\n$\r$\nqel-invoice"
      StrCpy $R9 1
    ${EndIf}
  ${EndIf}
  System::Call 'ws2_32::closesocket(p R3)'
  System::Call 'ws2_32::WSACleanup()'
FunctionEnd

; $R0: a file. $R9 becomes 1 when the file exists and cannot be opened for
; writing: Windows refuses that while the program runs.
Function FileInUse
  ${If} ${FileExists} $R0
    ClearErrors
    FileOpen $R1 $R0 a
    ${If} ${Errors}
      StrCpy $R9 1
    ${Else}
      FileClose $R1
    ${EndIf}
  ${EndIf}
FunctionEnd

; $R9 is 1 while QEL Invoice runs: its port answers as the launcher, or the
; programs in $INSTDIR are in use (a launcher that had to take a port the
; system chose, or a backend still running after its launcher was ended).
Function LauncherRunning
  Call LauncherPort
  StrCpy $R9 0
  ${If} $R0 != 0
    Call PingLauncher
  ${EndIf}
  ${If} $R9 == 0
    StrCpy $R0 "$INSTDIR\${EXE}"
    Call FileInUse
  ${EndIf}
  ${If} $R9 == 0
    StrCpy $R0 "$INSTDIR\python\pythonw.exe"
    Call FileInUse
  ${EndIf}
FunctionEnd

; Asks until QEL Invoice has been closed. $R9 is 1 when the user gave up
; (always at once in silent mode: a managed install must not wait for a
; click no one can give).
Function WaitUntilClosed
  ${Do}
    Call LauncherRunning
    ${IfThen} $R9 == 0 ${|} ${Break} ${|}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running.$\r$\n$\r$\nClose ${PRODUCT}, then click Retry to go on with the setup." /SD IDCANCEL IDRETRY retry
    Return
  retry:
  ${Loop}
FunctionEnd

Function DirectoryLeave
  Call CheckTarget
  ${If} $R9 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION $R9
    Abort
  ${EndIf}
  Call WaitUntilClosed
  ${IfThen} $R9 == 1 ${|} Abort ${|}
FunctionEnd

Section
  ; Again here, since silent installs have no directory page, and the
  ; launcher may have been started since it was left.
  Call CheckTarget
  ${If} $R9 != ""
    MessageBox MB_OK|MB_ICONSTOP $R9 /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Call WaitUntilClosed
  ${If} $R9 == 1
    SetErrorLevel 4
    Quit
  ${EndIf}

  ; An earlier installation's runtime and application are replaced whole:
  ; files a newer version no longer has must not linger beside it.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
  ${OrIf} ${FileExists} "$INSTDIR\app\run.py"
    ; The runtime first: of the two it is the one a running backend holds.
    ClearErrors
    RMDir /r "$INSTDIR\python"
    ${IfNot} ${Errors}
      RMDir /r "$INSTDIR\app"
    ${EndIf}
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "The earlier version in $INSTDIR could not be removed completely. Close ${PRODUCT} and run the setup again." /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${LAUNCHER}"
  SetOutPath "$INSTDIR\python"
  File /r "${PYTHON_DIR}/*"
  SetOutPath "$INSTDIR\app"
  File /r "${APP_DIR}/*"

  ; Where the uninstaller looks for them. The out path is the shortcuts'
  ; working folder.
  SetOutPath "$INSTDIR"
  ReadEnvStr $0 USERPROFILE
  CreateShortCut "$0\Desktop\${LINK}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT}"
  ReadEnvStr $0 APPDATA
  CreateDirectory "$0\Microsoft\Windows\Start Menu\Programs"
  CreateShortCut "$0\Microsoft\Windows\Start Menu\Programs\${LINK}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT}"

  ; Values an older setup wrote and this one does not must go too.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; The launcher's uninstaller always asks, so there is no quiet form.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${EXE}" --uninstall'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function StartLauncher
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${EXE}"'
FunctionEnd
