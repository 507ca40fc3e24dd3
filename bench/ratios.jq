# Each transport's figures as ratios to the baselines (veth, wireguard-go), to our wg and, for a
# path through the tunnel service, to the lab client on the same relay; and each path's download
# over its upload. For bench/run_bench.sh's JSON; null where either figure is missing.
. as $r
| .ratios = ([("masque_h3", "masque_h2", "wg", "daemon_h3", "daemon_h2", "daemon_wg") as $t
    | select($r.paths[$t] != null)
    | {($t): ([("veth", "wireguard-go", "wg",
                ({"daemon_h3": "masque_h3", "daemon_h2": "masque_h2"}[$t] // empty)) as $b
        | select($b != $t and $r.paths[$b] != null)
        | {($b): ($r.paths[$t] | with_entries(.key as $k
            | .value = (if .value != null and ($r.paths[$b][$k] // 0) > 0
                        then (.value / $r.paths[$b][$k] * 100 | round / 100) else null end)))}]
        | add)}]
    | add // {})
| .download_over_upload = ($r.paths | with_entries(
    .value = (if .value.tcp_download_mbps != null and (.value.tcp_mbps // 0) > 0
              then (.value.tcp_download_mbps / .value.tcp_mbps * 100 | round / 100) else null end)))
