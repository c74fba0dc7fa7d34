// os_core.cpp - placeholder until the service is written.
