# Checks that the layers' include lines point down only:
#   platform/ includes nothing of trace/, engine/ or ui/, and no Qt;
#   trace/ includes nothing of engine/ or ui/, and no Qt;
#   engine/ includes nothing of ui/, and no Qt.
# Inside platform/ the rooms point down the same way, base/ <- sync/ <- serial/ <- ports/:
#   platform/base/ includes nothing of platform/sync/, platform/serial/ or platform/ports/;
#   platform/sync/ nothing of platform/serial/ or platform/ports/;
#   platform/serial/ nothing of platform/ports/.
# Their tests/ and bench/ folders are held to the same rules.
#
#   cmake -DROOT=<source tree> -P cmake/CheckLayers.cmake
#     lists every offending line and fails when there is one.
#   cmake -DSELF_TEST=ON -DWORK=<scratch folder> -P cmake/CheckLayers.cmake
#     writes a small tree with known offences and known innocent look-alikes, and fails unless
#     exactly the offences are reported.

# Qt's headers: <QString>, <QtCore/QString>, <QtWidgets>, the old <qstring.h>, and the headers
# generated from Qt Designer forms (ui_Name.h).
set(_qt_include "^(Q[A-Za-z0-9_]*(/.*)?|q[a-z0-9_]+\\.h|ui_[A-Za-z0-9_]+\\.h)$")

# Appends to the list `found` (in the caller's scope) a line for every include line of a file
# below <root>/<folder> that names a header matching `forbidden` (or Qt's, when `no_qt` is set).
function(kestrel_scan_includes root folder label forbidden no_qt)
  set(hits "${found}")
  file(GLOB_RECURSE sources RELATIVE ${root}
       ${root}/${folder}/*.h ${root}/${folder}/*.hpp ${root}/${folder}/*.cpp ${root}/${folder}/*.cc
       ${root}/${folder}/*.c)
  foreach(source ${sources})
    file(STRINGS ${root}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header
                           "${line}")
      if(header MATCHES "${forbidden}")
        list(APPEND hits "${source}: ${label} includes ${header}")
      elseif(no_qt AND header MATCHES "${_qt_include}")
        list(APPEND hits "${source}: ${label} includes Qt's ${header}")
      endif()
    endforeach()
  endforeach()
  set(found "${hits}" PARENT_SCOPE)
endfunction()

function(kestrel_layer_violations root out)
  set(found "")
  kestrel_scan_includes(${root} platform platform "^(trace|engine|ui)/" ON)
  kestrel_scan_includes(${root} trace trace "^(engine|ui)/" ON)
  kestrel_scan_includes(${root} engine engine "^ui/" ON)
  # The platform's rooms, each with those after it in this list forbidden.
  set(above sync serial ports)
  foreach(room base sync serial)
    string(REPLACE ";" "|" above_alt "${above}")
    kestrel_scan_includes(${root} platform/${room} platform/${room} "^platform/(${above_alt})/" OFF)
    list(POP_FRONT above)
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  if(NOT WORK)
    message(FATAL_ERROR "SELF_TEST needs -DWORK=<scratch folder>")
  endif()
  file(REMOVE_RECURSE ${WORK})
  file(WRITE ${WORK}/platform/A.cpp
       "#include \"platform/Sync.h\"\n#include <queue>\n#include \"platform/Queue.h\"\n"
       "#  include \"engine/KestrelDoc.h\"\n")
  file(WRITE ${WORK}/platform/tests/B.cpp "#include <QtCore/QString>\n#include <pthread.h>\n")
  file(WRITE ${WORK}/trace/C.h "#include \"platform/Types.h\"\n#include \"engine/Host.h\"\n")
  file(WRITE ${WORK}/engine/D.cpp
       "#include \"trace/TraceStore.h\"\n// #include \"ui/kestrel.h\" is not an include line\n"
       "#include <QObject>\n#include \"ui_Form.h\"\n#include <qglobal.h>\n")
  file(WRITE ${WORK}/engine/bench/E.cpp "#include \"ui/MainFrm.h\"\n")
  file(WRITE ${WORK}/ui/F.cpp "#include \"engine/KestrelDoc.h\"\n#include <QWidget>\n")
  file(WRITE ${WORK}/platform/base/G.h
       "#include \"platform/base/Types.h\"\n#include \"platform/sync/Sync.h\"\n")
  file(WRITE ${WORK}/platform/serial/H.cpp
       "#include \"platform/sync/Sync.h\"\n#include \"platform/serial/Comm.h\"\n"
       "#include \"platform/ports/PortList.h\"\n")
  file(WRITE ${WORK}/platform/serial/termios/tests/I.cpp
       "#include \"platform/ports/tests/fake_port_tree.h\"\n")
  file(WRITE ${WORK}/platform/ports/J.cpp
       "#include \"platform/serial/rfc2217/Rfc2217Port.h\"\n#include \"platform/base/Posix.h\"\n")
  kestrel_layer_violations(${WORK} got)
  list(SORT got)
  set(want
      "engine/D.cpp: engine includes Qt's QObject"
      "engine/D.cpp: engine includes Qt's qglobal.h"
      "engine/D.cpp: engine includes Qt's ui_Form.h"
      "engine/bench/E.cpp: engine includes ui/MainFrm.h"
      "platform/A.cpp: platform includes engine/KestrelDoc.h"
      "platform/base/G.h: platform/base includes platform/sync/Sync.h"
      "platform/serial/H.cpp: platform/serial includes platform/ports/PortList.h"
      "platform/serial/termios/tests/I.cpp: platform/serial includes platform/ports/tests/fake_port_tree.h"
      "platform/tests/B.cpp: platform includes Qt's QtCore/QString"
      "trace/C.h: trace includes engine/Host.h")
  list(SORT want)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got_text "${got}")
    string(REPLACE ";" "\n  " want_text "${want}")
    message(FATAL_ERROR "reported:\n  ${got_text}\nexpected:\n  ${want_text}")
  endif()
  message(STATUS "the layering check reports exactly the planted offences")
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckLayers.cmake")
endif()
kestrel_layer_violations(${ROOT} violations)
if(violations)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "include lines that point up or into Qt:\n  ${text}")
endif()
message(STATUS "layers: every include line points down")
