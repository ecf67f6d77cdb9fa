; The Windows installer: makensis -DVERSION=1.2.3 -DPROGRAM=usbboardtest.exe
;   -DCHECKER=usbboard.exe -DSTANDIN=MPUSBAPI.dll -DDISSECTOR=usbboard.lua
;   -DOUTFILE=usbboardtest-1.2.3-setup.exe usbboardtest.nsi
;
; The program goes into its folder with a Start-menu entry and an uninstaller.
; Our MPUSBAPI.dll, optional, goes into a folder of its own with a copy of the
; program and its own entry: beside the program it would be found before the
; vendor's DLL, and the real program would talk to no real board.
; The board's Wireshark dissector, optional, goes where Wireshark loads
; global Lua plugins: the plugins folder of its installation (/WIRESHARK
; when silent).
; Silent: setup.exe /S installs the program, /S /VIRTUALBOARD the virtual
; board too (and /S alone, over an install with it, takes it away again);
; /D=C:\Some\Folder, last, installs there; uninstall.exe /S removes everything.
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
!define PUBLISHER "ZEMTA"
!define URL "https://www.zemta.com/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${PRODUCT}" SecProgram
    SectionIn RO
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

; Wireshark's folder as its installer registers it, else where it installs
; by default.
Function WiresharkDir
    SetRegView 64
    ReadRegStr $0 HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe" "Path"
    SetRegView lastused
    ${If} $0 == ""
        StrCpy $0 "$PROGRAMFILES64\Wireshark"
    ${EndIf}
FunctionEnd

Section /o "Wireshark dissector" SecWireshark
    SetShellVarContext all
    Call WiresharkDir
    SetOutPath "$0\plugins"
    File "/oname=usbboard.lua" "${DISSECTOR}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "WiresharkPlugin" "$0\plugins\usbboard.lua"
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
        "Wireshark's decoder of the board's commands, for captures made with \
        USBBOARDTEST_CAPTURE=FILE. Wireshark must be installed."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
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

Section "Uninstall"
    SetShellVarContext all
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "WiresharkPlugin"
    ${If} $0 != ""
        Delete "$0"
    ${EndIf}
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
