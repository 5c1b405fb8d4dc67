# The sim flavour: the module's sources built hosted, the simulated platform,
# the procinit-sim tool and the tests.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

if(PROCINIT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The module, sim flavour.
add_library(procinit_module_sim OBJECT ${MODULE_SHARED_SOURCES} ${MODULE_SIM_SOURCES})
add_dependencies(procinit_module_sim procinit_ap_layout_offsets)
target_include_directories(procinit_module_sim PUBLIC ${MODULE_DIR} ${AP_LAYOUT_DIR})
target_compile_options(procinit_module_sim PRIVATE ${MODULE_COMPILE_OPTIONS})

# The simulated platform, with the module linked in.
file(GLOB_RECURSE SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
include(cmake/embed_presets.cmake)
add_library(procinit_sim STATIC ${SIM_SOURCES} ${PRESETS_SOURCE} $<TARGET_OBJECTS:procinit_module_sim>)
target_include_directories(procinit_sim PUBLIC ${CMAKE_SOURCE_DIR} ${MODULE_DIR})
target_link_libraries(procinit_sim PUBLIC Threads::Threads nlohmann_json::nlohmann_json)

add_subdirectory(tools)

enable_testing()
add_subdirectory(tests)
