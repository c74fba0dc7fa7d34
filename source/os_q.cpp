// os_q.cpp - placeholder until the service is written.
