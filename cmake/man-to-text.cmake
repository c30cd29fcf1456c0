# Renders the man page IN as plain text in OUT, lines ended in CR LF, for
# Notepad: no bold, no underline, no words broken across lines. Latin-1,
# which the ANSI code page of Western systems (1252) reads alike, and Notepad
# takes for that code page, as it is no UTF-8.
#   cmake -DGROFF=groff -DIN=doc/vlq.1 -DOUT=MANUAL.txt -P man-to-text.cmake
execute_process(COMMAND ${GROFF} -man -Tlatin1 -rHY=0 -P-cbou ${IN}
  OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff could not render ${IN}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
