// libTesmora.so: the library's load and unload steps live here; every other
// module comes from tesmora_core.
