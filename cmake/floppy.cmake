# Makes the floppy image: cmake -DIMAGE=... -DMFORMAT=... -DMCOPY=... -DREADME=... -DFILES=a;b -P floppy.cmake
# A 1.44 MB FAT12 image with the DOS programs and README.TXT in DOS line ends. mtools takes the
# files' times from SOURCE_DATE_EPOCH when it is set, so a packager's image can be reproducible.
get_filename_component(dir ${IMAGE} DIRECTORY)
set(readme ${dir}/floppy/README.TXT)
file(READ ${README} text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${readme} "${text}")
file(REMOVE ${IMAGE})
execute_process(COMMAND ${MFORMAT} -C -f 1440 -v HOSTBRIDGE -N 484F5354 -i ${IMAGE} :: COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${MCOPY} -i ${IMAGE} ${FILES} ${readme} ::/ COMMAND_ERROR_IS_FATAL ANY)
