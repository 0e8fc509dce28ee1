# The generators register themselves in the order they are found; the C++
# type support dispatch needs the introspection targets, so it comes last.
find_package(rosidl_cmake REQUIRED)
foreach(_generator
    rosidl_generator_c
    rosidl_generator_cpp
    rosidl_typesupport_introspection_c
    rosidl_typesupport_introspection_cpp
    rosidl_typesupport_cpp)
  find_package(${_generator} REQUIRED)
endforeach()
