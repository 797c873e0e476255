# cmake -DTOOL=path/to/velorin -DOUT=velorin.1 [-DEMULATOR=...] -P manpage.cmake:
# writes the manual page from the command's own help, so that the two never
# disagree. EMULATOR (program and arguments, separated by |) runs a
# cross-built TOOL.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set(TOOL ${EMULATOR} ${TOOL})
execute_process(COMMAND ${TOOL} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --version failed")
endif()
string(REPLACE "velorin " "" version "${version}")

function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line starting with a period or an apostrophe would be read as a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(page ".TH VELORIN 1 \"\" \"velorin ${version}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nvelorin \\- bring up, read, calibrate and watch a BNO055 orientation sensor\n")
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help)
# The commands, as the help lists them (from the command's table): the first
# word of each line under "Commands:".
string(REGEX MATCH "\nCommands:\n[^\n]+(\n  [^\n]+)*" listed "${help}")
string(REGEX MATCHALL "\n  [a-z]+" commands "${listed}")
string(REGEX REPLACE "\n  " "" commands "${commands}")
if(NOT commands)
  message(FATAL_ERROR "${TOOL} --help lists no commands")
endif()
roff("${help}" help)
string(APPEND page ".SH SYNOPSIS\n.nf\n${help}.fi\n.SH COMMANDS\n")
foreach(command ${commands})
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    roff("${help}" help)
    string(APPEND page ".SS ${command}\n.nf\n${help}.fi\n")
  endif()
endforeach()
string(APPEND page ".SH EXIT STATUS\n0 success, 1 a runtime failure, 2 a usage error.\n")
string(APPEND page ".SH SEE ALSO\n.BR i2cdetect (8),\n.BR i2cdump (8)\n")
file(WRITE "${OUT}" "${page}")
