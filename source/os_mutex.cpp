// os_mutex.cpp - placeholder until the service is written.
