# TEMPORARY, for the template test only (see idle_wait_fallback.h): given to
# the template as CMAKE_PROJECT_INCLUDE while the installed port lacks
# OSPortIdleWait. Declares it in every source and links the weak stand-in.
add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/idle_wait_fallback.h)
add_library(idle_wait_fallback OBJECT ${CMAKE_CURRENT_LIST_DIR}/idle_wait_fallback.c)
link_libraries(idle_wait_fallback)
