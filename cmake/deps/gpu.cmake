# The GPU renderer's Vulkan layer: the loader and headers, and glslangValidator, which compiles
# the shaders to SPIR-V at build time.
find_package(Vulkan REQUIRED COMPONENTS glslangValidator)
