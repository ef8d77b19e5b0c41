/* A shared library in the loader's place that is not a Vulkan loader. */
int brv_not_a_vulkan_loader(void) { return 1; }
