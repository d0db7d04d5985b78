// A library a test loads and lets go of again, so that its code is no longer there.
extern "C" int qm_unloaded_code(int value) {
    return value + 1;
}
