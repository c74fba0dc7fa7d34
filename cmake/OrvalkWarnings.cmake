# Strict warnings on every target of the project's own. They are errors only
# with ORVALK_WERROR (the presets and CI): a user's build with another build
# type or compiler version must not fail on a new warning.
function(orvalk_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wundef -Wcast-qual -Wformat=2
    -Wmissing-declarations
    $<$<BOOL:${ORVALK_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
endfunction()
