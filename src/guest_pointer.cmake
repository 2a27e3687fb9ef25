# The shared guest-pointer check: the guest runtime's libraries and the
# graphics stack both use it, and it reaches the runtime only through weak
# references, so it builds in every configuration (the sanitizer and TSan
# builds too, which have no runtime).
add_library(zov_guest_pointer STATIC ${CMAKE_CURRENT_LIST_DIR}/runtime_guest_pointer.cpp)
target_include_directories(zov_guest_pointer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
