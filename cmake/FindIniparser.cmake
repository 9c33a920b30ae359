# SPDX-License-Identifier: Apache-2.0
# iniparser as Debian installs it: the header in include/iniparser/ (or
# directly in include/), the library as libiniparser. INIPARSER_HAS_LOAD_FILE
# tells whether it can parse from an open stream (iniparser_load_file, since
# 4.2) or from a path only.
find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser)
find_library(INIPARSER_LIBRARY iniparser)
if(NOT INIPARSER_INCLUDE_DIR OR NOT INIPARSER_LIBRARY)
    message(FATAL_ERROR "iniparser not found: install it with 'apt-get install libiniparser-dev'"
                        " (for an arm64 build, 'libiniparser-dev:arm64').")
endif()
add_library(Iniparser::Iniparser UNKNOWN IMPORTED)
set_target_properties(Iniparser::Iniparser PROPERTIES
    IMPORTED_LOCATION "${INIPARSER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${INIPARSER_INCLUDE_DIR}")
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_INCLUDES "${INIPARSER_INCLUDE_DIR}")
set(CMAKE_REQUIRED_LIBRARIES "${INIPARSER_LIBRARY}")
check_cxx_symbol_exists(iniparser_load_file iniparser.h INIPARSER_HAS_LOAD_FILE)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
