# Runs serverhub-default-config: its comments, the settings it is given, and that what it writes loads
# back in the store. Expects TOOL (the executable), EXPECTED (the blank configuration it prints) and
# WORK (a scratch folder, removed at the end).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(expect_text text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing '${what}' in:\n${text}")
  endif()
endfunction()

# The blank configuration: every key of the hub with its comment; required ones without a default
# are null and the file does not load until they are filled in.
execute_process(COMMAND "${TOOL}" OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "printing failed (${status}): ${errors}")
endif()
expect_text("${errors}" "note: required settings without a default are null; fill them in")
foreach(line
    "\t\"port-wss\" : null, // <uint> [REQUIRED] The port to run the server on"
    "\t\"threads\" : 1, // <uint> [optional] Number of HTTP listener threads to start [>=1 AND <=256]"
    "\t\"cert-authority\" : null, // <string> [REQUIRED] The path to the certificate authority file"
    "\t\t\"origin\" : \"*\" // <string> [optional] Access-Control-Allow-Origin header"
    "\t\"http-timeout\" : 5000, // <uint> [optional] Timeout (in milliseconds) of HTTP requests on nodes"
    "\t\t\"certificate\" : null, // <string> [REQUIRED] Name of the certificate file to load")
  expect_text("${printed}" "${line}")
endforeach()
file(WRITE "${WORK}/printed.conf" "${printed}")
# Byte for byte what the hub printed before: operators diff their files against it, so a change to
# it is made here on purpose (copy the printed file over EXPECTED).
file(READ "${EXPECTED}" expected)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "the printed configuration differs from ${EXPECTED}: compare ${WORK}/printed.conf")
endif()
execute_process(COMMAND "${TOOL}" --check "${WORK}/printed.conf" OUTPUT_QUIET ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "a configuration with null required settings loaded")
endif()
expect_text("${errors}" "${WORK}/printed.conf: ")

# With the required settings given, the written file is complete, commented and loads.
set(required --set port-wss=8443 --set cert-authority=ca.pem --set tls.certificate=cert.pem
    --set tls.private-key=key.pem)
execute_process(COMMAND "${TOOL}" ${required} --set threads=2 "${WORK}/saved.conf" ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "writing a file failed (${status}): ${errors}")
endif()
file(READ "${WORK}/saved.conf" saved)
expect_text("${saved}" "\t\"port-wss\" : 8443, // <uint> [REQUIRED] The port to run the server on")
expect_text("${saved}" "\t\"threads\" : 2, // <uint>")
expect_text("${saved}" "\t\"cert-authority\" : \"ca.pem\", // <string> [REQUIRED]")
expect_text("${saved}" "\t\t\"dh-params\" : \"dh.pem\", // <string> [optional]")
execute_process(COMMAND "${TOOL}" --check "${WORK}/saved.conf" OUTPUT_VARIABLE out ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out MATCHES "${WORK}/saved.conf: loads\n$")
  message(FATAL_ERROR "the written file does not load (${status}): ${out}${errors}")
endif()

# Settings the schema refuses, and keys it does not have, are refused with what was wrong.
foreach(case "threads=0|threads" "port-wss=eighty|--set port-wss: 'eighty' is not a JSON value"
    "port-ws=1|--set port-ws: the configuration has no such key" "http-timeout=999|http-timeout")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 setting)
  list(GET case 1 reason)
  execute_process(COMMAND "${TOOL}" ${required} --set "${setting}" OUTPUT_QUIET ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "--set ${setting} was not refused (${status}): ${errors}")
  endif()
  expect_text("${errors}" "${reason}")
endforeach()

# A complete configuration for the checks below; --check reads no TLS file.
set(base "\"cert-authority\": \"ca.pem\", \"tls\": {\"certificate\": \"c.pem\", \"private-key\": \"k.pem\"}")

# A broken file is refused with the reader's message, after the file's name.
file(WRITE "${WORK}/broken.conf" "{\"port-wss\": }")
execute_process(COMMAND "${TOOL}" --check "${WORK}/broken.conf" OUTPUT_QUIET ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT errors MATCHES "^${WORK}/broken.conf: .*Syntax error")
  message(FATAL_ERROR "a broken file was not refused (${status}): ${errors}")
endif()

# A second document after the first is refused, with where it starts.
file(WRITE "${WORK}/two.conf" "{\"port-wss\": 443} {\"port-wss\": 8443}")
execute_process(COMMAND "${TOOL}" --check "${WORK}/two.conf" OUTPUT_QUIET ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT errors STREQUAL "${WORK}/two.conf: * Line 1, Column 19\n  Extra non-whitespace after JSON value.\n\n")
  message(FATAL_ERROR "a second document was not refused (${status}): ${errors}")
endif()

# What the hub refuses at its start, --check refuses too: a token that is no salted digest.
file(WRITE "${WORK}/token.conf"
     "{\"port-wss\": 443, ${base}, \"nodes\": {\"entries\": {\"alpha\": {\"token\": \"secret\"}}}}")
execute_process(COMMAND "${TOOL}" --check "${WORK}/token.conf" OUTPUT_QUIET ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT errors STREQUAL
   "${WORK}/token.conf: node \"alpha\": \"token\" must be sha256$<salt hex>$<digest hex>\n")
  message(FATAL_ERROR "a token that is no digest was not refused (${status}): ${errors}")
endif()

# A key given twice loads, with a warning that names it.
file(WRITE "${WORK}/twice.conf" "{\"port-wss\": 443, \"port-wss\": 8443, ${base}}")
execute_process(COMMAND "${TOOL}" --check "${WORK}/twice.conf" OUTPUT_VARIABLE out ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out MATCHES "Line 1, Column 19: key \"port-wss\" given again; the last value is used")
  message(FATAL_ERROR "a key given twice was not reported (${status}): ${out}${errors}")
endif()

# A misspelt key loads, with a warning that names the file and the key it is nearest to; without the
# key it was meant to be, a required setting is missing and the file is refused.
foreach(port "\"port-wss\": 8443, " "")
  file(WRITE "${WORK}/misspelt.conf" "{\"port-ws\": 8443, ${port}${base}}")
  execute_process(COMMAND "${TOOL}" --check "${WORK}/misspelt.conf" OUTPUT_VARIABLE out ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  expect_text("${out}" "\"${WORK}/misspelt.conf\", Line 1, Column 2: unknown key \"port-ws\" (did you mean \"port-wss\"?)")
  if(port STREQUAL "" AND status EQUAL 0)
    message(FATAL_ERROR "a file without port-wss loaded: ${out}${errors}")
  elseif(NOT port STREQUAL "" AND NOT status EQUAL 0)
    message(FATAL_ERROR "a file with a misspelt extra key was refused (${status}): ${out}${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
