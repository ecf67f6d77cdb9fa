; The Windows installer: makensis -DVERSION=1.2.3 -DPROGRAM=usbboardtest.exe
;   -DCHECKER=usbboard.exe -DSTANDIN=MPUSBAPI.dll -DDISSECTOR=usbboard.lua
;   -DOUTFILE=usbboardtest-1.2.3-setup.exe usbboardtest.nsi
;
; The program goes into its folder with a Start-menu entry and an uninstaller.
; Our MPUSBAPI.dll, optional, goes into a folder of its own with a copy of the
; program and its own entry: beside the program it would be found before the
; vendor's DLL, and the real program would talk to no real board.
; The board's Wireshark dissector, optional (/WIRESHARK when silent), goes
; where Wireshark loads Lua plugins: the plugins folder of its installation,
; else, with no Wireshark installed, the user's own (%APPDATA%\Wireshark\
; plugins). What folders that made, the uninstaller takes away again.
; Silent: setup.exe /S installs the program, /S /VIRTUALBOARD the virtual
; board too (and /S alone, over an install with it, takes it away again);
; /D=C:\Some\Folder, last, installs there; uninstall.exe /S removes everything.
; On the screens, an install over an earlier one starts from what it holds.
; While a copy of the program (or the checker) runs, its files cannot be
; replaced: nothing is changed, the screens ask to close it and retry, and
; /S exits 2. (uninstall.exe works from a copy of itself and returns 0 at
; once; uninstall.exe /S _?=FOLDER waits and returns the real result.)
; The checker usbboard.exe goes beside each copy of the program, binding the
; same DLL; not on PATH, where the virtual board's copy could come first.

Unicode true
!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define PRODUCT "USB Board Test"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\usbboardtest"
!define VIRTUAL_DIR "Virtual board"
!define WIRESHARK_KEY "Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe"
!define PUBLISHER "ZEMTA"
!define URL "https://www.zemta.com/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written stops the install: skipped, the old one
; would stay beside new ones.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE WaitUntilNotRunning
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.WaitUntilNotRunning
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; $R0: the first of the files an install or uninstall replaces or removes
; that a running program holds, else empty. A program's file while it runs
; (an .exe, the DLL it loaded) cannot be opened for writing alone.
!macro HeldFile file
    ${If} $R0 == ""
    ${AndIf} ${FileExists} "${file}"
        System::Call 'kernel32::CreateFileW(w "${file}", i 0x40000000, i 0, p 0, i 3, i 0, p 0) i .r1'
        ${If} $1 = -1
            StrCpy $R0 "${file}"
        ${Else}
            System::Call 'kernel32::CloseHandle(i r1)'
        ${EndIf}
    ${EndIf}
!macroend

!macro RunningCheck un
Function ${un}HeldFile
    StrCpy $R0 ""
    !insertmacro HeldFile "$INSTDIR\usbboardtest.exe"
    !insertmacro HeldFile "$INSTDIR\usbboard.exe"
    !insertmacro HeldFile "$INSTDIR\${VIRTUAL_DIR}\usbboardtest.exe"
    !insertmacro HeldFile "$INSTDIR\${VIRTUAL_DIR}\usbboard.exe"
    !insertmacro HeldFile "$INSTDIR\${VIRTUAL_DIR}\MPUSBAPI.dll"
FunctionEnd

; Before anything is changed: on the screens, until the user has closed the
; program (Retry) or gives up (Cancel, which changes nothing); silent, exit 2.
Function ${un}WaitUntilNotRunning
    ${Do}
        Call ${un}HeldFile
        ${If} $R0 == ""
            Return
        ${EndIf}
        ${If} ${Silent}
            SetErrorLevel 2
            Quit
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "${PRODUCT} is running from $R0.$\r$\nClose it, then choose Retry." IDRETRY retry
        Abort
        retry:
    ${Loop}
FunctionEnd
!macroend
!insertmacro RunningCheck ""
!insertmacro RunningCheck "un."

Section "${PRODUCT}" SecProgram
    SectionIn RO
    ; Silent, the pages and their check are skipped.
    Call WaitUntilNotRunning
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "/oname=usbboardtest.exe" "${PROGRAM}"
    File "/oname=usbboard.exe" "${CHECKER}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\usbboardtest.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"
SectionEnd

Section /o "Virtual board" SecVirtual
    SetShellVarContext all
    SetOutPath "$INSTDIR\${VIRTUAL_DIR}"
    File "/oname=usbboardtest.exe" "${PROGRAM}"
    File "/oname=usbboard.exe" "${CHECKER}"
    File "/oname=MPUSBAPI.dll" "${STANDIN}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT} (virtual board).lnk" \
        "$INSTDIR\${VIRTUAL_DIR}\usbboardtest.exe"
SectionEnd

; An install without the virtual board leaves what a first one leaves, even
; over an install with it.
Section "-Without the virtual board"
    ${IfNot} ${SectionIsSelected} ${SecVirtual}
        SetShellVarContext all
        Call RemoveVirtualBoard
    ${EndIf}
SectionEnd

; $0: the folder Wireshark loads Lua plugins from: its installation's, as
; its installer registers it (a 64-bit or a 32-bit one), else the user's own.
Function WiresharkPlugins
    SetRegView 64
    ReadRegStr $0 HKLM "${WIRESHARK_KEY}" "Path"
    ${If} $0 == ""
    ${OrIfNot} ${FileExists} "$0\Wireshark.exe"
        SetRegView 32
        ReadRegStr $0 HKLM "${WIRESHARK_KEY}" "Path"
        ${If} $0 == ""
        ${OrIfNot} ${FileExists} "$0\Wireshark.exe"
            StrCpy $0 ""
        ${EndIf}
    ${EndIf}
    SetRegView default
    ${If} $0 != ""
        StrCpy $0 "$0\plugins"
    ${Else}
        SetShellVarContext current
        StrCpy $0 "$APPDATA\Wireshark\plugins"
        SetShellVarContext all
    ${EndIf}
FunctionEnd

Section /o "Wireshark dissector" SecWireshark
    SetShellVarContext all
    Call RemoveDissector
    Call WiresharkPlugins
    ; The outermost of the folders this makes, for the uninstaller.
    StrCpy $1 ""
    StrCpy $2 $0
    ${DoUntil} ${FileExists} "$2\*.*"
        StrCpy $1 $2
        ${GetParent} $2 $2
        ${IfThen} $2 == "" ${|} ${Break} ${|}
    ${Loop}
    SetOutPath $0
    File "/oname=usbboard.lua" "${DISSECTOR}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "WiresharkPlugin" "$0\usbboard.lua"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "WiresharkMadeFolder" $1
SectionEnd

Section "-Without the dissector"
    ${IfNot} ${SectionIsSelected} ${SecWireshark}
        Call RemoveDissector
    ${EndIf}
SectionEnd

; Last, so that the size is what this install left. What the "Apps" list
; shows; no Modify or Repair, which the uninstaller does not offer.
Section "-Uninstall entry"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\usbboardtest.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} \
        "The program. It needs Microchip's MPUSBAPI.dll and driver for the board."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecVirtual} \
        "A copy of the program on a simulated board, to try it without one. Lines such as \
        $\"unplug 0$\" written to %TEMP%\usbboardtest-vboard.txt change the board between clicks."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecWireshark} \
        "Wireshark's decoder of the board's commands, for the program's captures. \
        Into Wireshark's plugins folder, or your own where Wireshark is not installed."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
    ; The screens start from what is installed; silent, from the options.
    ${IfNot} ${Silent}
        ${If} ${FileExists} "$INSTDIR\${VIRTUAL_DIR}\usbboardtest.exe"
            !insertmacro SelectSection ${SecVirtual}
        ${EndIf}
        ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "WiresharkPlugin"
        ${If} $0 != ""
        ${AndIf} ${FileExists} $0
            !insertmacro SelectSection ${SecWireshark}
        ${EndIf}
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/VIRTUALBOARD" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecVirtual}
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/WIRESHARK" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecWireshark}
    ${EndIf}
FunctionEnd

; The virtual board's files and entry, for the install and the uninstaller.
!macro RemoveVirtualBoard un
Function ${un}RemoveVirtualBoard
    Delete "$INSTDIR\${VIRTUAL_DIR}\usbboardtest.exe"
    Delete "$INSTDIR\${VIRTUAL_DIR}\usbboard.exe"
    Delete "$INSTDIR\${VIRTUAL_DIR}\MPUSBAPI.dll"
    RMDir "$INSTDIR\${VIRTUAL_DIR}"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} (virtual board).lnk"
FunctionEnd
!macroend
!insertmacro RemoveVirtualBoard ""
!insertmacro RemoveVirtualBoard "un."

; The dissector an install put, and the folders it made for it, if nothing
; else came into them since.
!macro RemoveDissector un
Function ${un}RemoveDissector
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "WiresharkPlugin"
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "WiresharkMadeFolder"
    ${If} $0 != ""
        Delete $0
        ${GetParent} $0 $0
        ${If} $1 != ""
            ${Do}
                RMDir $0
                ${If} $0 == $1
                    ${Break}
                ${EndIf}
                StrLen $2 $0
                ${GetParent} $0 $0
                StrLen $3 $0
            ${LoopUntil} $3 >= $2
        ${EndIf}
    ${EndIf}
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "WiresharkPlugin"
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "WiresharkMadeFolder"
FunctionEnd
!macroend
!insertmacro RemoveDissector ""
!insertmacro RemoveDissector "un."

Section "Uninstall"
    SetShellVarContext all
    ; Silent, the pages and their check are skipped.
    Call un.WaitUntilNotRunning
    Call un.RemoveDissector
    Call un.RemoveVirtualBoard
    Delete "$INSTDIR\usbboardtest.exe"
    Delete "$INSTDIR\usbboard.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
