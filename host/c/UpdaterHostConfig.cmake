# find_package(UpdaterHost CONFIG) gives UpdaterHost::updater_host, an
# interface target that adds the folder of updater_host.h to the includes.
include(${CMAKE_CURRENT_LIST_DIR}/UpdaterHostTargets.cmake)
