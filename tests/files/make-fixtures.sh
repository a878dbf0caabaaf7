#!/usr/bin/env bash
# Remakes the spreadsheet files the tests read (tests/files/*.xlsx, *.ods, kinds/)
# and examples/workbook.xlsx, with LibreOffice Calc headless and the Linux build's host:
#   cmake --build --preset linux && bash tests/files/make-fixtures.sh
# The files are committed; the test command does not need LibreOffice.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh libreoffice-calc-nogui python3
python3 tests/files/make-fixtures.py tests/files \
  --host build/linux/bin/xllhost build/linux/bin/Tolvane64.XLL
