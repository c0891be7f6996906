# Writes flood captures (raw IP pcap) for the reassembly bounds:
#   flood.py half     -> half_open.pcap: 200,000 connections, each a SYN and one 1,400-byte
#                        segment of a head that never ends
#   flood.py endless  -> endless.pcap: 100 connections, each sending 2 MB of one head
import struct, sys
def pcap(path, frames):
    with open(path,'wb') as f:
        f.write(struct.pack('<IHHiIII',0xa1b2c3d4,2,4,0,0,65535,101))  # raw IP
        for t,(ts,data) in enumerate(frames):
            f.write(struct.pack('<IIII', ts//1000000, ts%1000000, len(data), len(data))); f.write(data)
def ip_tcp(src, sport, seq, flags, payload):
    tcp = struct.pack('!HHIIBBHHH', sport, 80, seq, 0, 5<<4, flags, 65535, 0, 0) + payload
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20+len(tcp), 0, 0, 64, 6, 0, src, bytes([10,0,0,1])) + tcp
    return ip
def half_open(n, size):
    head = b"GET /x HTTP/1.1\r\nHost: h\r\nCookie: " + b"c"*size
    for i in range(n):
        src = bytes([10, 1 + i//65000, (i//250)%256, i%250+1]); sport = 1024 + i%60000
        yield (i*10, ip_tcp(src, sport, 1000, 0x02, b""))
        yield (i*10+1, ip_tcp(src, sport, 1001, 0x18, head[:1400]))
which = sys.argv[1]
if which == 'half':
    pcap('half_open.pcap', half_open(200000, 1360))
else:
    # endless heads: 100 flows, each sending 2 MB of head bytes with no end
    fr=[]
    t=0
    for i in range(100):
        src=bytes([10,2,0,i+1]); fr.append((t, ip_tcp(src, 2000+i, 1000, 0x02, b""))); t+=1
    chunk = b"GET /y HTTP/1.1\r\nX: " + b"a"*1380
    body = b"a"*1400
    for k in range(1500):
        for i in range(100):
            src=bytes([10,2,0,i+1])
            p = chunk if k==0 else body
            fr.append((t, ip_tcp(src, 2000+i, 1001 + (0 if k==0 else len(chunk)+(k-1)*1400), 0x18, p))); t+=1
    pcap('endless.pcap', fr)
