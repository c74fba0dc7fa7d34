// os_flag.cpp - placeholder until the service is written.
