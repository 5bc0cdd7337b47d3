; The installer of Vexo Indexer for 64-bit Windows, built by
; scripts/package-windows.sh with makensis -DVERSION=... -DSTAGE=... -DOUTFILE=...
; STAGE holds the programs, README.txt, LICENSE.txt and vexo-indexer.ico.
; It installs under Program Files, adds a Start-menu folder and an entry in
; the list of installed programs, and writes Uninstall.exe; /S installs and
; uninstalls without asking.
; A 64-bit installer for 64-bit programs: it runs where they run (and
; under a Wine without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
!include "MUI2.nsh"

!ifndef VERSION | STAGE | OUTFILE
  !error "makensis needs -DVERSION, -DSTAGE and -DOUTFILE"
!endif

!define PRODUCT "Vexo Indexer"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VexoIndexer"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "CompanyName" "Vexo Indexer developers"
VIAddVersionKey "LegalCopyright" "Copyright 2026 Vexo Indexer developers"

!define MUI_ICON "${STAGE}/vexo-indexer.ico"
!define MUI_UNICON "${STAGE}/vexo-indexer.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\vexo-indexer.exe"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  ; The Start-menu entry is for every user of the PC, as the programs are.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}/vexo-indexer.exe"
  File "${STAGE}/vexo-table.exe"
  File "${STAGE}/vexo-demo-data.exe"
  File "${STAGE}/README.txt"
  File "${STAGE}/LICENSE.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\vexo-indexer.exe" "" "$INSTDIR\vexo-indexer.exe" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"
  ; A console on the list of backups, which ends with the line on how to
  ; put one back; cmd /k keeps it open to type that line in.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Backups of ${PRODUCT}.lnk" "$SYSDIR\cmd.exe" \
    '/k ""$INSTDIR\vexo-indexer.exe" --list-backups"' "$INSTDIR\vexo-indexer.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vexo Indexer developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vexo-indexer.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Backups of ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\vexo-indexer.exe"
  Delete "$INSTDIR\vexo-table.exe"
  Delete "$INSTDIR\vexo-demo-data.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only what the installer put there: a directory the user added to stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
