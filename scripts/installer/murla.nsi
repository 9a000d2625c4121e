; The Windows installer (64-bit): installs Murla for the current user, without administrator
; rights.
;
; Built by scripts/package.sh: makensis -DVERSION=0.4.0 -DVERSION_QUAD=0.4.0.0 -DICON=icon.ico
;   -DFILES_NSH=files.nsh -DUNFILES_NSH=unfiles.nsh -DOUTFILE=setup.exe murla.nsi
; (files.nsh defines MURLA_RECOVER, which puts back a file a swap left only as its old copy, and
; MURLA_FILES, which puts the program's tree in place; unfiles.nsh removes it again.)
;
; Switches: /S nothing shows; /P passive: only the progress shows, nothing is asked; /R the
; program is started when the install is done (the updater passes it); /D=FOLDER the folder.
;
; An update never leaves the user without a program: the new files are written beside the old
; ones and renamed in only when all are whole, a failed rename puts the old ones back, a file a
; kill or power cut left only as its old copy gets it back before anything else, and when
; the program cannot be replaced (still running after 15 s, held open by another program, a full
; disk) the installer says so, starts the old program again for /R and ends with exit code 2.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Murla"
!define PROGRAM "murla.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "Software\${PRODUCT}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} installer"

!include "${FILES_NSH}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

Var Passive
Var Restart
Var Started
Var FinishPage

Function SkipWhenPassive
  StrCmp $Passive "1" 0 +2
    Abort
FunctionEnd

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShown
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Norwegian"

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/P" $R1
  IfErrors +2
    StrCpy $Passive "1"
  ClearErrors
  ${GetOptions} $R0 "/R" $R1
  IfErrors +2
    StrCpy $Restart "1"
FunctionEnd

; The program is started at most once.
Function StartProgram
  StrCmp $Started "1" done
  StrCpy $Started "1"
  Exec '"$INSTDIR\${PROGRAM}"'
  done:
FunctionEnd

Function FinishPageShown
  StrCpy $FinishPage "1"
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  ; The program's files as one release again, before anything is waited for or written.
  !insertmacro MURLA_RECOVER
  StrCmp $Passive "1" 0 +2
    SetAutoClose true
  ; A file that cannot be written is an error, never a question.
  SetOverwrite try
  AllowSkipFiles off

  ; The program being replaced ends right after it starts the installer: wait up to 15 s for its
  ; file to be free (it cannot be opened for writing while it runs).
  StrCpy $R2 0
  wait_for_program:
    IfFileExists "$INSTDIR\${PROGRAM}" 0 program_free
    ClearErrors
    FileOpen $R3 "$INSTDIR\${PROGRAM}" a
    IfErrors 0 program_opened
    IntOp $R2 $R2 + 1
    IntCmp $R2 30 murla_replace_failed
    Sleep 500
    Goto wait_for_program
  program_opened:
    FileClose $R3
  program_free:

  !insertmacro MURLA_FILES
  Goto murla_replaced
  murla_replace_failed:
    MessageBox MB_OK|MB_ICONSTOP "Murla ble ikke oppdatert: $INSTDIR\${PROGRAM} kunne ikke erstattes. \
      Den forrige versjonen er beholdt." /SD IDOK
    StrCmp $Restart "1" 0 +2
      Call StartProgram
    SetErrorLevel 2
    Quit
  murla_replaced:

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Where the finish page shows, its box decides whether the program starts; otherwise /R does.
Function .onInstSuccess
  StrCmp $Restart "1" 0 done
  StrCmp $FinishPage "1" done
  Call StartProgram
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  !include "${UNFILES_NSH}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${PRODUCT}"
SectionEnd
