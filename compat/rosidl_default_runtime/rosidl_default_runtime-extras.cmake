foreach(_runtime
    rosidl_runtime_c
    rosidl_typesupport_interface
    rosidl_typesupport_introspection_c
    rosidl_typesupport_introspection_cpp
    rosidl_typesupport_cpp)
  find_package(${_runtime} REQUIRED)
endforeach()
