// os_sem.cpp - placeholder until the service is written.
