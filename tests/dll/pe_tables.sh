#!/bin/sh
# Reads the built DLLs' export and import tables and checks what Windows and
# the spreadsheet rely on: the add-in's undecorated export names, Excel4 taken
# from XLCall32.dll by ordinal 2, and no dependence on a mingw runtime DLL.
# Usage: pe_tables.sh OBJDUMP BIN_DIR
set -eu
objdump=$1
bin=$2
fail=0
say() { echo "pe_tables: $*"; }

dump=$("$objdump" -p "$bin/Tolvane64.XLL")

exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
expected="SetExcel12EntryPt XL_CIRCLEAREA XL_FASTLOOKUP XL_FLDSTOSTRING_UNICODE XL_MYFIRST XL_SUMRANGE xlAddInManagerInfo12 xlAutoAdd xlAutoClose xlAutoOpen xlAutoRemove "
if [ "$exports" != "$expected" ]; then
  say "exports are '$exports', expected '$expected'"; fail=1
fi

dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    libgcc*|libstdc++*|libwinpthread*|*mingw*) say "depends on the mingw runtime DLL $dll"; fail=1 ;;
  esac
done
case " $dlls" in *" xlcall32.dll "*) ;; *) say "imports nothing from XLCall32.dll ($dlls)"; fail=1 ;; esac

# The XLCall32 import block: one entry, by ordinal 2 (no name).
xlcall=$(printf '%s\n' "$dump" | sed -n '/DLL Name: XLCall32.dll/,/^$/p' | sed -n '3,$p' | sed '/^[[:space:]]*$/d')
if [ "$(printf '%s\n' "$xlcall" | wc -l)" -ne 1 ] ||
   ! printf '%s\n' "$xlcall" | grep -Eq '^[[:space:]]*8000000000000002[[:space:]]+0*2[[:space:]]+<none>'; then
  say "XLCall32.dll is not imported as Excel4 by ordinal 2 alone:"; printf '%s\n' "$xlcall"; fail=1
fi

# The stand-in exports Excel4 at ordinal 2, as the spreadsheet's library does.
if ! "$objdump" -p "$bin/XLCall32.dll" | grep -Eq '\[[[:space:]]*1\] Excel4$'; then
  say "XLCall32.dll has no export at ordinal 2"; fail=1
fi

[ $fail -eq 0 ] && say "ok: $(echo $exports | wc -w) exports; imports: $dlls"
exit $fail
