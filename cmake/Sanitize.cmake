# SPDX-License-Identifier: Apache-2.0
# -DTARNVALE_SANITIZE=ON builds every target, the daemon and the suites, under
# AddressSanitizer and UndefinedBehaviorSanitizer; the first report ends the
# process, so a suite cannot pass over one.
option(TARNVALE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TARNVALE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()
