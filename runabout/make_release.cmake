# Makes the runtime's release in the form the application's installer takes: one tar.gz shard
# holding the folder "pelion" (run.sh at its top, the Python package, VERSION) and a manifest
# naming the shard with its size and SHA-256.
#
#   cmake -DSOURCE=<runabout folder> -DOUT=<release folder> -DSTAGE=<scratch folder>
#         -DVERSION=<version> -DPLATFORM=linux -DARCH=<arch> -P make_release.cmake
foreach(var SOURCE OUT STAGE VERSION PLATFORM ARCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_release.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/pelion/runabout" "${OUT}")
file(COPY "${SOURCE}/run.sh" DESTINATION "${STAGE}/pelion"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB modules "${SOURCE}/runabout/*.py")
file(COPY ${modules} DESTINATION "${STAGE}/pelion/runabout")
file(WRITE "${STAGE}/pelion/VERSION" "${VERSION}\n")

# A fixed time stamp keeps the archive, and so its digest, the same from build to build.
set(shard "pelion.tar.gz")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUT}/${shard}" --format=gnutar "--mtime=2026-01-01 00:00:00 UTC" pelion
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing the runtime release failed")
endif()
file(SHA256 "${OUT}/${shard}" digest)
file(SIZE "${OUT}/${shard}" size)
file(WRITE "${OUT}/manifest.json"
     "{\"version\": \"${VERSION}\", \"platform\": \"${PLATFORM}\", \"arch\": \"${ARCH}\", "
     "\"shards\": [{\"name\": \"${shard}\", \"sha256\": \"${digest}\", \"size\": ${size}}]}\n")
