# Makes the test root (a self-signed CA certificate and its key) in DIRECTORY unless it is there,
# and writes BUNDLE: the standard bundle followed by the test root.
# Arguments: OPENSSL, DIRECTORY, STANDARD_BUNDLE, BUNDLE.
file(MAKE_DIRECTORY ${DIRECTORY})
if(NOT EXISTS ${DIRECTORY}/root.pem OR NOT EXISTS ${DIRECTORY}/root.key)
  execute_process(
    COMMAND ${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
            -subj "/CN=quillbox test root" -keyout ${DIRECTORY}/root.key -out ${DIRECTORY}/root.pem
    RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl could not make the test root: ${errors}")
  endif()
endif()
file(READ ${STANDARD_BUNDLE} standard)
file(READ ${DIRECTORY}/root.pem test_root)
file(WRITE ${BUNDLE} "${standard}${test_root}")
