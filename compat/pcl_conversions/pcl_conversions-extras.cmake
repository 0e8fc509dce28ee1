# The exported target links PCL's common library by its imported target name.
find_package(PCL REQUIRED QUIET COMPONENTS common)
