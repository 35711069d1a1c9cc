; The per-user Windows installer of Tovana Desktop and its uninstaller (makensis 3, 64-bit).
; Built by installer/windows/make-installer, which passes VERSION, PROGRAMS (the folder holding the
; files below), OUTFILE and the byte size of each file (SIZE_DESKTOP, SIZE_SERVICE, SIZE_LOADER).
;
; Modes: interactive; /S silent; /PASSIVE progress only, closing by itself and starting the
; program when done (what the updater runs). /WAIT=<seconds> bounds the wait for a running
; program (default 30). /STAGED=<file>: the file is written once the new files are written and
; checked beside the old ones, before the wait (the updater's program ends when it appears). The
; installer never leaves a desktop program of one release beside a
; service of another: every file is written under a second name and checked first, the old files
; are kept under a third name while the new ones are renamed into place, and a journal says so,
; so that a run cut off at any point is undone by the next run before it installs.
; Exit codes: 0 installed, 2 cancelled by the user, 3 refused or failed (the old programs whole).

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
AllowSkipFiles off
SetOverwrite try

!ifndef VERSION | PROGRAMS | OUTFILE | SIZE_DESKTOP | SIZE_SERVICE | SIZE_LOADER
  !error "make-installer passes VERSION, PROGRAMS, OUTFILE and the file sizes"
!endif

!define PRODUCT "Tovana Desktop"
!define PUBLISHER "Quenmarro Ltd."
!define DESCRIPTION "Free local election operations workspace for Tovana"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tovana-desktop"
!define DESKTOP "tovana-desktop.exe"
!define SERVICE "tovana-local-service.exe"
!define LOADER "WebView2Loader.dll"
!define ICONFILE "tovana.ico"
!define JOURNAL ".tovana-update.journal"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; Held while an installer or uninstaller runs: one at a time, and the program leaves an unfinished
; installation to the installer that is still running it.
!define MUTEX "Local\TovanaDesktopInstaller"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Var Passive
Var WaitSeconds
Var StagedFile

!define MUI_ICON "${PROGRAMS}\${ICONFILE}"
!define MUI_UNICON "${PROGRAMS}\${ICONFILE}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${DESKTOP}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the run with exit code 3, telling why in every mode but the silent one, and but a run for
; the updater that has not staged yet: its program still runs and tells the user itself.
!macro FailFunction PREFIX
Function ${PREFIX}Fail
  Exch $0
  DetailPrint "$0"
  ${IfNot} ${Silent}
  ${AndIf} $StagedFile == ""
    MessageBox MB_ICONSTOP|MB_OK "$0"
  ${EndIf}
  SetErrorLevel 3
  Quit
FunctionEnd
!macroend
!insertmacro FailFunction ""
!insertmacro FailFunction "un."

; 1 when the file exists and cannot be opened for writing (a running program's file), else 0.
!macro InUseFunction PREFIX
Function ${PREFIX}InUse
  Exch $0
  Push $1
  ${If} ${FileExists} "$0"
    ClearErrors
    FileOpen $1 "$0" a
    ${If} ${Errors}
      StrCpy $0 1
    ${Else}
      FileClose $1
      StrCpy $0 0
    ${EndIf}
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Waits up to $WaitSeconds for both programs in $INSTDIR to end (the updater's program ends once
; the new files are staged); then removes what was staged and fails, leaving the programs as they were.
Function ${PREFIX}WaitForPrograms
  Push $0
  Push $1
  Push $2
  StrCpy $1 0
  IntOp $2 $WaitSeconds * 4
  ${Do}
    Push "$INSTDIR\${DESKTOP}"
    Call ${PREFIX}InUse
    Pop $0
    ${If} $0 == 0
      Push "$INSTDIR\${SERVICE}"
      Call ${PREFIX}InUse
      Pop $0
    ${EndIf}
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    ${If} $1 >= $2
      Delete "$INSTDIR\.${DESKTOP}.update"
      Delete "$INSTDIR\.${SERVICE}.update"
      Delete "$INSTDIR\.${LOADER}.update"
      Push "${PRODUCT} is still running in $INSTDIR. Close it, then run this again: nothing was changed."
      Call ${PREFIX}Fail
    ${EndIf}
    ${If} $1 == 0
      DetailPrint "Waiting for ${PRODUCT} to close..."
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The journal says "replacing" while the renames run and "installed" once the new pair is in place
; with the old one still kept, until the new program has started its service once (the program
; then removes the kept pair, or puts it back). A run cut off while replacing is undone here: each
; program kept under its third name goes back in place, so the folder holds the pair it held before
; that run. An installed pair that never started is kept as it is. Leftovers of a run cut off
; before the journal (files written under their second name) are removed.
Function ${PREFIX}UndoInterrupted
  ${If} ${FileExists} "$INSTDIR\${JOURNAL}"
    StrCpy $R5 ""
    ClearErrors
    FileOpen $R6 "$INSTDIR\${JOURNAL}" r
    ${IfNot} ${Errors}
      FileRead $R6 $R5
      FileClose $R6
    ${EndIf}
    ${If} $R5 != "installed"
      DetailPrint "Undoing an installation that was cut off"
      !insertmacro ${PREFIX}PutBack "${DESKTOP}"
      !insertmacro ${PREFIX}PutBack "${SERVICE}"
      !insertmacro ${PREFIX}PutBack "${LOADER}"
    ${EndIf}
    ClearErrors
    Delete "$INSTDIR\${JOURNAL}"
    ${If} ${Errors}
      Push "The installation journal in $INSTDIR cannot be removed: nothing was installed."
      Call ${PREFIX}Fail
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\${JOURNAL}.installed"
  Delete "$INSTDIR\.${DESKTOP}.update"
  Delete "$INSTDIR\.${SERVICE}.update"
  Delete "$INSTDIR\.${LOADER}.update"
  Delete "$INSTDIR\.${DESKTOP}.previous"
  Delete "$INSTDIR\.${SERVICE}.previous"
  Delete "$INSTDIR\.${LOADER}.previous"
FunctionEnd
!macroend

!macro PutBackBody NAME PREFIX
  ${If} ${FileExists} "$INSTDIR\.${NAME}.previous"
    Delete "$INSTDIR\${NAME}"
    ClearErrors
    Rename "$INSTDIR\.${NAME}.previous" "$INSTDIR\${NAME}"
    ${If} ${Errors}
      Push "${NAME} in $INSTDIR cannot be put back. Close every program run from that folder and run this again."
      Call ${PREFIX}Fail
    ${EndIf}
  ${EndIf}
!macroend
!macro PutBack NAME
  !insertmacro PutBackBody "${NAME}" ""
!macroend
!macro un.PutBack NAME
  !insertmacro PutBackBody "${NAME}" "un."
!macroend

!insertmacro InUseFunction ""
!insertmacro InUseFunction "un."

; Writes one file under its second name and checks that it is there whole.
!macro Stage NAME SIZE
  Delete "$INSTDIR\.${NAME}.update"
  ClearErrors
  File "/oname=.${NAME}.update" "${PROGRAMS}\${NAME}"
  ${If} ${Errors}
    Call UndoStaged
    Push "${NAME} could not be written to $INSTDIR: nothing was changed."
    Call Fail
  ${EndIf}
  Push "$INSTDIR\.${NAME}.update"
  Push "${SIZE}"
  Call IsWhole
  Pop $0
  ${If} $0 != 1
    Call UndoStaged
    Push "${NAME} was not written whole to $INSTDIR (is the disk full?): nothing was changed."
    Call Fail
  ${EndIf}
!macroend

; The old file goes under its third name, the new one into place; a failed rename puts the pair
; that was there back.
!macro Swap NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$INSTDIR\.${NAME}.previous"
    ${If} ${Errors}
      Call UndoSwap
      Push "${NAME} in $INSTDIR could not be replaced: the installed programs were kept."
      Call Fail
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\.${NAME}.update" "$INSTDIR\${NAME}"
  ${If} ${Errors}
    Call UndoSwap
    Push "${NAME} in $INSTDIR could not be replaced: the installed programs were kept."
    Call Fail
  ${EndIf}
!macroend

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

!macro HoldMutex PREFIX
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${MUTEX}") p .r1 ?e'
  Pop $0
  ${If} $0 == 183
    StrCpy $WaitSeconds 0
    Push "Another installation of ${PRODUCT} is running. Let it finish, then try again."
    Call ${PREFIX}Fail
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro HoldMutex ""
  ${GetParameters} $R0
  StrCpy $Passive 0
  ClearErrors
  ${GetOptions} $R0 "/PASSIVE" $R1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  StrCpy $WaitSeconds 30
  ClearErrors
  ${GetOptions} $R0 "/WAIT=" $R1
  ${IfNot} ${Errors}
    IntOp $WaitSeconds $R1 + 0
  ${EndIf}
  StrCpy $StagedFile ""
  ClearErrors
  ${GetOptions} $R0 "/STAGED=" $R1
  ${IfNot} ${Errors}
    StrCpy $StagedFile $R1
  ${EndIf}
FunctionEnd

; Stack: path, expected size. Gives 1 when the file has exactly that many bytes.
Function IsWhole
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  StrCpy $3 -1
  ClearErrors
  FileOpen $2 "$0" r
  ${IfNot} ${Errors}
    FileSeek $2 0 END $3
    FileClose $2
  ${EndIf}
  ${If} $3 == $1
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function UndoStaged
  Delete "$INSTDIR\.${DESKTOP}.update"
  Delete "$INSTDIR\.${SERVICE}.update"
  Delete "$INSTDIR\.${LOADER}.update"
FunctionEnd

; After a failed rename: whatever moved goes back (the journal's own undo), and the staged files go.
Function UndoSwap
  Call UndoInterrupted
FunctionEnd

Section "-Programs"
  SetShellVarContext current
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    Push "The folder $INSTDIR could not be made: nothing was installed."
    Call Fail
  ${EndIf}
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${JOURNAL}"
    Call WaitForPrograms
  ${EndIf}
  Call UndoInterrupted

  ; The new files are written beside the programs, which may still run meanwhile.
  DetailPrint "Writing ${PRODUCT} ${VERSION}"
  !insertmacro Stage "${DESKTOP}" "${SIZE_DESKTOP}"
  !insertmacro Stage "${SERVICE}" "${SIZE_SERVICE}"
  !insertmacro Stage "${LOADER}" "${SIZE_LOADER}"
  ${If} $StagedFile != ""
    ClearErrors
    FileOpen $0 "$StagedFile" w
    FileWrite $0 "staged"
    FileClose $0
    ${If} ${Errors}
      Call UndoStaged
      Push "The installer could not tell ${PRODUCT} to close: nothing was changed."
      Call Fail
    ${EndIf}
    ; From here on the program is ending: this installer tells of any failure.
    StrCpy $StagedFile ""
  ${EndIf}
  Call WaitForPrograms

  ; The journal's later word is written beside it first: putting it in place is a rename, which
  ; a full disk does not stop.
  ClearErrors
  FileOpen $0 "$INSTDIR\${JOURNAL}.installed" w
  FileWrite $0 "installed"
  FileClose $0
  FileOpen $0 "$INSTDIR\${JOURNAL}" w
  FileWrite $0 "replacing"
  FileClose $0
  ${If} ${Errors}
    Call UndoStaged
    Delete "$INSTDIR\${JOURNAL}"
    Delete "$INSTDIR\${JOURNAL}.installed"
    Push "The installation journal could not be written to $INSTDIR: nothing was changed."
    Call Fail
  ${EndIf}
  !insertmacro Swap "${DESKTOP}"
  !insertmacro Swap "${SERVICE}"
  !insertmacro Swap "${LOADER}"
  ; The new pair is in place; an old one stays kept until the new program has started once.
  ClearErrors
  Delete "$INSTDIR\${JOURNAL}"
  ${If} ${FileExists} "$INSTDIR\.${DESKTOP}.previous"
    Rename "$INSTDIR\${JOURNAL}.installed" "$INSTDIR\${JOURNAL}"
  ${Else}
    Delete "$INSTDIR\${JOURNAL}.installed"
  ${EndIf}
  ${If} ${Errors}
    Call UndoSwap
    Push "The installation journal in $INSTDIR could not be written: the installed programs were kept."
    Call Fail
  ${EndIf}

  ClearErrors
  File "${PROGRAMS}\${ICONFILE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\uninstall.exe"
    Push "The uninstaller could not be written to $INSTDIR."
    Call Fail
  ${EndIf}

  ClearErrors
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${DESKTOP}" "" "$INSTDIR\${ICONFILE}" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "${SHORTCUT}"
    Push "The Start-menu shortcut could not be made."
    Call Fail
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K /G=0" $1 $2 $3
  ClearErrors
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "Comments" "${DESCRIPTION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${ICONFILE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1
  ${If} ${Errors}
    Push "The uninstall entry could not be written."
    Call Fail
  ${EndIf}

  ${If} $Passive == 1
    ; The updater's program has ended: the new one takes its place.
    Exec '"$INSTDIR\${DESKTOP}"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro HoldMutex "un."
  StrCpy $WaitSeconds 30
FunctionEnd

; Removes the programs, the shortcut and the entry. The workspace, its backups and the failure log
; live in the user's application-data folders, never here, and are never touched.
Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForPrograms
  Call un.UndoInterrupted
  Delete "$INSTDIR\${DESKTOP}"
  Delete "$INSTDIR\${SERVICE}"
  Delete "$INSTDIR\${LOADER}"
  ${If} ${FileExists} "$INSTDIR\${DESKTOP}"
  ${OrIf} ${FileExists} "$INSTDIR\${SERVICE}"
    Push "The programs in $INSTDIR could not be removed. Close ${PRODUCT} and run the uninstaller again."
    Call un.Fail
  ${EndIf}
  Delete "$INSTDIR\${ICONFILE}"
  Delete "$INSTDIR\.tovana-update.rolled-back"
  Delete "$INSTDIR\.${DESKTOP}.stale"
  Delete "$INSTDIR\.${SERVICE}.stale"
  Delete "$INSTDIR\.${LOADER}.stale"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
