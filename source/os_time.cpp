// os_time.cpp - placeholder until the service is written.
