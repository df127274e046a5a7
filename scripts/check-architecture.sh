#!/usr/bin/env bash
# Checks the rules of docs/architecture.md on the tree: which folder includes which, the folders
# the table lists, file names and sizes, test support. Prints each breach; exit 1 if any.
set -uo pipefail
cd "$(dirname "$0")/.."
breach() { echo "architecture: $*"; }

check() {

# The folders a folder's files may include (by the first part of the include path).
allowed() {
  case "$1" in
    platform) echo "platform" ;;
    diskio|diskio/*) echo "platform diskio" ;;
    engine|engine/*) echo "platform diskio engine" ;;
    saving) echo "platform diskio engine saving" ;;
    preview) echo "platform diskio engine preview" ;;
    cli) echo "platform diskio engine saving preview cli" ;;
    gui/controls) echo "platform diskio engine saving preview gui/controls" ;;
    gui/common) echo "platform diskio engine saving preview gui/controls gui/common" ;;
    gui/dialogs) echo "platform diskio engine saving preview gui/controls gui/common gui/dialogs" ;;
    gui/pages) echo "platform diskio engine saving preview gui/controls gui/common gui/dialogs gui/pages" ;;
    gui/app) echo "platform diskio engine saving preview gui/controls gui/common gui/dialogs gui/pages gui/app" ;;
    res) echo "-" ;;   # data, no code
    *) echo "" ;;
  esac
}

while IFS= read -r dir; do
  rel=${dir#src/}
  ok=$(allowed "$rel")
  if [ -z "$ok" ]; then
    breach "src/$rel is a folder the layer table does not place"
    continue
  fi
  while IFS=: read -r file line inc; do
    target=${inc#\#include \"}
    top=${target%%/*}
    [ "$top" = gui ] && { top=${target#gui/}; top=gui/${top%%/*}; }
    case " $ok " in
      *" $top "*) ;;
      *) breach "$file:$line includes $target (src/$rel may include: $ok)" ;;
    esac
  done < <(grep -nE '^#include "(platform|diskio|engine|saving|preview|cli|gui)/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null | sed -E 's/^([^:]*):([0-9]+):(#include "[^"]*)".*/\1:\2:\3/')
done < <(find src -mindepth 1 -type d ! -name '.*' | grep -v '^src/gui$' | sort)

# The core never includes a widget header.
grep -rlnE 'QtWidgets|<QWidget|<QDialog' src --include=*.h --include=*.cpp | grep -v '^src/gui/' |
  while read -r f; do breach "$f includes a widget header"; done

# Inside engine/: the file-system folders and carve/ include one another only as the rule says.
grep -rn '#include "engine/[a-z]*/' src/engine \
  | grep -v '^src/engine/\([a-z]*\)/[^:]*:[0-9]*:#include "engine/\1/' \
  | grep -v -e '^src/engine/[A-Za-z]*\.cpp:' \
      -e '^src/engine/\(fat\|exfat\|ntfs\)/[^:]*:[0-9]*:#include "engine/carve/CarveScan\.h"' \
      -e '^src/engine/exfat/[^:]*:[0-9]*:#include "engine/fat/Fat\(Chain\|DirectoryReader\)\.h"' \
      -e '^src/engine/fat/FatPartitionScan\.cpp:[0-9]*:#include "engine/\(exfat\|ntfs\)/' \
  | while read -r hit; do breach "engine folders: $hit"; done

# Every parser of bytes from a disk or a file (a Parse* function of a header) is run by a fuzz
# target; ParseSourceName reads a text the user types, ParseSignedDecimal a number the geometry cache keeps,
# and src/cli/ parses only its arguments.
grep -rhoE '^[A-Za-z][A-Za-z0-9_:<>, *&]* \**(Parse[A-Z][A-Za-z0-9]*)\(' src --include=*.h --exclude-dir=cli |
  grep -oE 'Parse[A-Z][A-Za-z0-9]*' | sort -u | grep -vx -e 'ParseSourceName' -e 'ParseSignedDecimal' |
  while read -r parser; do
    grep -q "\b$parser\b" fuzz/*.cpp || breach "$parser is run by no fuzz target in fuzz/"
  done

# Nothing writes to a source: only these files open anything for writing (the imaging target,
# the saved files, the analysis log the user names, the run mark in the temporary folder, the
# settings store).
writers="src/diskio/DiskImage.cpp src/diskio/RescueCopy.cpp src/diskio/RescueMap.cpp src/diskio/SectorReader.cpp src/engine/AnalysisLog.cpp src/platform/Paths.cpp src/platform/Settings.cpp src/saving/SaverSteps.cpp"
grep -rlE 'O_RDWR|O_WRONLY|O_CREAT|WriteOnly|ReadWrite|QIODevice::Append|fopen\(|QSaveFile|QSettings|ofstream' src \
    --include=*.h --include=*.cpp | sort |
  while read -r f; do
    case " $writers " in *" $f "*) ;; *) breach "$f opens a file for writing (only: $writers)" ;; esac
  done

# Every folder of src/ has a row in docs/architecture.md, and every row names a folder.
while IFS= read -r dir; do
  grep -q "^| \`$dir/\` |" docs/architecture.md || breach "$dir has no row in docs/architecture.md"
done < <(find src -mindepth 1 -type d ! -name '.*' | grep -v '^src/gui$' | sort)
grep -oE '^\| `src/[^`]*/` \|' docs/architecture.md | sed -E 's/^\| `(.*)\/` \|/\1/' |
  while read -r dir; do [ -d "$dir" ] || breach "docs/architecture.md has a row for $dir, which is not there"; done

# No two files of src/ share a name; none is longer than 800 lines.
find src -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%f\n' | sort | uniq -d |
  while read -r name; do breach "two files of src/ are named $name"; done
find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | xargs -0 wc -l | grep -v ' total$' |
  while read -r n f; do [ "$n" -le 800 ] || breach "$f has $n lines (at most 800)"; done

# Tests reach shared helpers through tests/support, never by including another folder's .cpp.
grep -rlnE '^#include "[^"]*\.cpp"' tests | while read -r f; do breach "$f includes a .cpp file"; done
}

out=$(check)
[ -z "$out" ] && exit 0
echo "$out"
exit 1
