// os_mbox.cpp - placeholder until the service is written.
