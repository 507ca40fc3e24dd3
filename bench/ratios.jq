# Each transport's figures as ratios to the baselines (veth, wireguard-go) and to our wg, for
# bench/run_bench.sh's JSON; null where either figure is missing.
. as $r
| .ratios = ([("masque_h3", "masque_h2", "wg", "daemon_h3", "daemon_h2", "daemon_wg") as $t
    | select($r.paths[$t] != null)
    | {($t): ([("veth", "wireguard-go", "wg") as $b
        | select($b != $t and $r.paths[$b] != null)
        | {($b): ($r.paths[$t] | with_entries(.key as $k
            | .value = (if .value != null and ($r.paths[$b][$k] // 0) > 0
                        then (.value / $r.paths[$b][$k] * 100 | round / 100) else null end)))}]
        | add)}]
    | add // {})
