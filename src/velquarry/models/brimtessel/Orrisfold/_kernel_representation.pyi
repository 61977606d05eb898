# This module loads the hybrid model's shared kernels and registers no names of its own.
