# Fails the build when a .COM image is larger than DOS can load (64 KiB less the PSP).
file(SIZE ${FILE} size)
if(size GREATER ${MAX})
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${FILE} is ${size} bytes, more than the ${MAX} a .COM image may have")
endif()
