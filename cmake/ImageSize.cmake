# Prints the size of a built image, a figure watched because SMRAM and flash are scarce.
file(SIZE ${IMAGE} size)
get_filename_component(name ${IMAGE} NAME)
message(STATUS "${name}: ${size} bytes")
