// The QSerialPort implementation of the port interface.
