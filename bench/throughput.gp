# The plot of bench/run: throughput (left) and p99 latency (right) of the hub, nginx and the hub
# with its generated defaults.
#   gnuplot -e "data='plot.dat'; out='throughput.png'" throughput.gp
set terminal pngcairo size 1300,560 font "sans,11"
set output out
set multiplot layout 1,2 title "Hub vs nginx on loopback, 50 connections (median of alternating runs)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
w = 0.27

set title "Throughput (HTTPS: requests/s; WebSocket: round trips/s)"
plot data using 2:xtic(1) title "hub" linecolor rgb "#1f77b4", \
     '' using 3 title "nginx" linecolor rgb "#ff7f0e", \
     '' using 4 title "hub, generated defaults" linecolor rgb "#9ecae1", \
     '' using ($0 - w):2:(sprintf("%.0f", $2)) with labels offset 0,0.8 font ",9" notitle, \
     '' using ($0):3:(sprintf("%.0f", $3)) with labels offset 0,0.8 font ",9" notitle, \
     '' using ($0 + w):4:($4 > 0 ? sprintf("%.0f", $4) : "") with labels offset 0,0.8 font ",9" notitle

set title "HTTPS latency p99 (ms)"
plot data every ::0::1 using 5:xtic(1) title "hub" linecolor rgb "#1f77b4", \
     '' every ::0::1 using 6 title "nginx" linecolor rgb "#ff7f0e", \
     '' every ::0::1 using 7 title "hub, generated defaults" linecolor rgb "#9ecae1", \
     '' every ::0::1 using ($0 - w):5:(sprintf("%.1f", $5)) with labels offset 0,0.8 font ",9" notitle, \
     '' every ::0::1 using ($0):6:(sprintf("%.1f", $6)) with labels offset 0,0.8 font ",9" notitle, \
     '' every ::0::1 using ($0 + w):7:(sprintf("%.1f", $7)) with labels offset 0,0.8 font ",9" notitle
unset multiplot
