# Warnings for our own targets only; third-party headers come in as system headers.
set(_serverhub_werror_default OFF)
if(DEFINED ENV{CI})
  set(_serverhub_werror_default ON)
endif()
option(SERVERHUB_WERROR "Treat warnings in our own code as errors (on by default under CI)" ${_serverhub_werror_default})

add_library(serverhub_warnings INTERFACE)
target_compile_options(serverhub_warnings INTERFACE -Wall -Wextra)
if(SERVERHUB_WERROR)
  target_compile_options(serverhub_warnings INTERFACE -Werror)
endif()
