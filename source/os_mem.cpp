// os_mem.cpp - placeholder until the service is written.
